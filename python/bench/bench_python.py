#!/usr/bin/python3
"""The Python package against the C reader, on one live producer in one run.

Starts deskring.exe under Wine (run inside tools/wine-session.sh: WINE,
WINEPREFIX and DISPLAY set) publishing 1920x1080 frames at 60 per second from
the frame-buffer capture stand-in of the tests, and measures:

  - ms per Producer.grab(out=...) of the newest 1920x1080 frame, back to back,
    against the C reader's deskring_read_frame into one buffer;
  - frames per second received with grab(newer_than=last, out=...), against
    the C reader's deskring_read_next_frame(after=last);

both through the same handle of the same shared library, into the same
buffer: the C reader (python/bench/c_reader.c, built here with the host C
compiler) is loaded into this process, and the two sides take turns in short
bursts, so that load elsewhere on the machine falls on both alike. Prints one
row per figure with PASS or FAIL against the target (Python within 1.1 x of
C) and writes the figures to OUT/bench-python.json (OUT: BUILD unless given). A missed target is
reported, not a failure: the exit status is non-zero only when the benchmark
could not run.

usage: bench_python.py --build BUILD --native NATIVE_BUILD [--seconds S] [--rounds N] [--out OUT]
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_TREE = HERE.parent.parent
TARGET_RATIO = 1.1


def start_producer(wine, build, work):
    """deskring.exe publishing 1920x1080 frames at 60 per second from the
    frame-buffer capture stand-in (installed into the prefix's system32 for
    the run), or from the display with gdi when the stand-in is not built.
    Returns (process, how, remove): remove() takes the stand-in out again."""
    log_path = work / "bench-python-producer.log"
    log = open(log_path, "wb")
    env = dict(os.environ)
    env.pop("EYES", None)
    standin_src = build / "tests" / "fake_nvfbc" / "full" / "NvFBC64.dll"
    system32 = Path(os.environ.get("WINEPREFIX", "")) / "drive_c" / "windows" / "system32"
    standin = system32 / "NvFBC64.dll"
    installed = False
    argv = [wine, str(build / "deskring.exe")]
    if standin_src.is_file() and system32.is_dir() and not standin.exists():
        shutil.copyfile(standin_src, standin)
        installed = True
        env.update(DESKRING_FAKE_NVFBC="width=1920,height=1080,rate=60", EYES="nvfbc")
        argv.append("60")

    def remove():
        if installed:
            standin.unlink(missing_ok=True)

    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    text = ""
    until = time.monotonic() + 60
    while time.monotonic() < until:
        text = log_path.read_text(errors="replace")
        # The line each backend prints once its capture runs.
        m = re.search(r"^eyes\((\w+)\): (session up|desktop) ", text, re.M)
        if m:
            time.sleep(1)  # past the start-up
            return p, ("%s stand-in" % m.group(1)) if installed else m.group(1), remove
        if p.poll() is not None:
            break
        time.sleep(0.1)
    p.kill()
    remove()
    raise SystemExit("bench_python: the producer did not start:\n" + text)


def build_c_reader(native, work):
    """The C reader as a shared object, loaded with its functions declared."""
    so = work / "bench-python-c_reader.so"
    subprocess.run(["cc", "-O2", "-std=c11", "-Wall", "-Werror", "-shared", "-fPIC", "-I", str(SOURCE_TREE / "include"),
                    str(HERE / "c_reader.c"), "-L", str(native), "-ldeskring_consumer",
                    "-Wl,-rpath," + str(native), "-o", str(so)], check=True)
    lib = ctypes.CDLL(str(so))
    lib.c_reader_read_frames.restype = ctypes.c_int
    lib.c_reader_read_frames.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_double)]
    lib.c_reader_next_frames.restype = ctypes.c_int
    lib.c_reader_next_frames.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double,
                                         ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_long)]
    return lib


BURST = 10  # reads per turn


def measure_c_read_frames(c_reader, handle, out, count):
    """`count` C reads of the newest frame into out: each read's seconds."""
    times = (ctypes.c_double * count)()
    got = c_reader.c_reader_read_frames(handle, out.ctypes.data, out.nbytes, count, times)
    if got < 0:
        raise SystemExit("bench_python: the C reader failed with code %d" % -got)
    return list(times[:got])


def measure_python_grab_out(producer, out, count):
    """`count` grab(out=) calls of the newest frame: each call's seconds."""
    times = []
    clock = time.perf_counter
    for _ in range(count):
        t0 = clock()
        producer.grab(out=out)
        times.append(clock() - t0)
    return times


def measure_c_next_fps(c_reader, handle, out, seconds):
    """Frames per second the C reader receives with read_next_frame."""
    last = ctypes.c_uint64(0)
    frames = ctypes.c_long(0)
    rc = c_reader.c_reader_next_frames(handle, out.ctypes.data, out.nbytes, 0.05, ctypes.byref(last),
                                       ctypes.byref(frames))  # to a first frame
    t0 = time.perf_counter()
    rc = rc or c_reader.c_reader_next_frames(handle, out.ctypes.data, out.nbytes, seconds, ctypes.byref(last),
                                             ctypes.byref(frames))
    if rc:
        raise SystemExit("bench_python: the C reader failed with code %d" % rc)
    return frames.value, time.perf_counter() - t0


def measure_python_next_fps(producer, out, seconds):
    """Frames per second grab(newer_than=last, out=) receives."""
    last = producer.grab(out=out, timeout=5).frame_number
    frames = 0
    t0 = t = time.perf_counter()
    while t - t0 < seconds:
        last = producer.grab(newer_than=last, out=out, timeout=1).frame_number
        frames += 1
        t = time.perf_counter()
    return frames, t - t0


def verdict(ratio):
    return "PASS" if ratio <= TARGET_RATIO else "FAIL"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--native", required=True, type=Path)
    ap.add_argument("--seconds", type=float, default=1.0, help="length of one round")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of each side and each figure, alternating")
    ap.add_argument("--out", type=Path, help="where the figures and logs go (default: BUILD)")
    args = ap.parse_args()
    build, native = args.build.resolve(), args.native.resolve()
    out_dir = (args.out or args.build).resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    wine = os.environ.get("WINE")
    if not wine or not os.environ.get("DISPLAY"):
        raise SystemExit("bench_python: run inside tools/wine-session.sh")
    os.environ["DESKRING_LIBRARY"] = str(native / "libdeskring_consumer.so")
    sys.path.insert(0, str(SOURCE_TREE / "python"))
    import numpy as np
    import deskring

    c_reader = build_c_reader(native, out_dir)
    producer_proc, source, remove_standin = start_producer(wine, build, out_dir)
    try:
        with deskring.attach(pid=producer_proc.pid) as producer:
            handle = producer._h  # the library handle both sides read through
            first = producer.grab(timeout=5)
            out = np.zeros_like(first.array)
            width, height = first.width, first.height
            producer.grab(out=out)  # warm: the pages of out in place
            py_times, c_times = [], []
            until = time.perf_counter() + args.seconds * args.rounds * 2
            while time.perf_counter() < until:
                c_times += measure_c_read_frames(c_reader, handle, out, BURST)
                py_times += measure_python_grab_out(producer, out, BURST)
            py_frames = py_next_s = c_frames = c_next_s = 0.0
            for _ in range(args.rounds):
                f, s = measure_c_next_fps(c_reader, handle, out, args.seconds)
                c_frames += f
                c_next_s += s
                f, s = measure_python_next_fps(producer, out, args.seconds)
                py_frames += f
                py_next_s += s
            status = producer.status()
    finally:
        producer_proc.kill()
        producer_proc.wait()
        remove_standin()

    py_ms = statistics.median(py_times) * 1000
    c_ms = statistics.median(c_times) * 1000
    py_mean_ms = statistics.fmean(py_times) * 1000
    c_mean_ms = statistics.fmean(c_times) * 1000
    py_fps = py_frames / py_next_s
    c_fps = c_frames / c_next_s
    ms_ratio = py_ms / c_ms
    fps_ratio = c_fps / py_fps if py_fps else float("inf")
    rows = [
        ("python grab(out=) %dx%d, median" % (width, height), "%.3f ms" % py_ms, "%.3f ms" % c_ms, ms_ratio),
        ("python grab(out=) %dx%d, mean" % (width, height), "%.3f ms" % py_mean_ms, "%.3f ms" % c_mean_ms,
         py_mean_ms / c_mean_ms),
        ("python frames/s grab(newer_than=, out=)", "%.1f fps" % py_fps, "%.1f fps" % c_fps, fps_ratio),
    ]
    print("%-44s %12s %12s %7s  %s" % ("bench (Python vs C reader, same library)", "python", "C reader",
                                       "ratio", "target <= %.1f" % TARGET_RATIO))
    for name, py, c, ratio in rows:
        print("%-44s %12s %12s %7.3f  %s" % (name, py, c, ratio, verdict(ratio)))
    print("(%d reads each side in turns of %d; %d rounds of %.1f s each for frames/s; producer at fps %d "
          "with %s, publishing about %.1f frames/s)"
          % (len(py_times), BURST, args.rounds, args.seconds, status["fps"], source, max(py_fps, c_fps)))
    figures = {
        "width": width, "height": height, "rounds": args.rounds, "seconds_per_round": args.seconds,
        "target_ratio": TARGET_RATIO,
        "grab_out": {"python_median_ms": py_ms, "c_median_ms": c_ms, "python_mean_ms": py_mean_ms,
                     "c_mean_ms": c_mean_ms, "python_reads": len(py_times), "c_reads": len(c_times),
                     "ratio": ms_ratio, "result": verdict(ms_ratio)},
        "next_frame": {"python_fps": py_fps, "c_fps": c_fps, "ratio": fps_ratio, "result": verdict(fps_ratio)},
        "producer": {"source": source, "fps": status["fps"]},
    }
    path = out_dir / "bench-python.json"
    path.write_text(json.dumps(figures, indent=2) + "\n")
    print("bench: figures in %s" % path)


if __name__ == "__main__":
    main()

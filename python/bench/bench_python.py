#!/usr/bin/python3
"""The Python package against the C reader, on one live producer in one run.

Starts deskring.exe under Wine (run inside tools/wine-session.sh: WINE and
DISPLAY set), lets it publish as fast as it can, and measures in alternating
rounds:

  - ms per Producer.grab(out=...) of the newest 1920x1080 frame, back to back,
    against the C reader's deskring_read_frame into one buffer;
  - frames per second received with grab(newer_than=last, out=...), against
    the C reader's deskring_read_next_frame(after=last);

both through the same shared library (the C reader is python/bench/c_reader.c,
built here with the host C compiler). Prints one row per figure with PASS or
FAIL against the target (Python within 1.1 x of C) and writes the figures to
BUILD/bench-python.json. A missed target is reported, not a failure: the exit
status is non-zero only when the benchmark could not run.

usage: bench_python.py --build BUILD --native NATIVE_BUILD [--seconds S] [--rounds N]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_TREE = HERE.parent.parent
TARGET_RATIO = 1.1
PUBLISH_FPS = 1000  # asks the producer for as many frames as its capture gives


def start_producer(wine, build, work):
    log = open(work / "bench-python-producer.log", "wb")
    env = dict(os.environ)
    env.pop("EYES", None)
    p = subprocess.Popen([wine, str(build / "deskring.exe")], stdin=subprocess.DEVNULL, stdout=log,
                         stderr=log, env=env)
    until = time.monotonic() + 60
    while time.monotonic() < until:
        text = (work / "bench-python-producer.log").read_text(errors="replace")
        if re.search(r"^eyes\(\w+\): desktop", text, re.M):
            return p
        if p.poll() is not None:
            break
        time.sleep(0.1)
    p.kill()
    raise SystemExit("bench_python: the producer did not start:\n" + text)


def build_c_reader(native, work):
    exe = work / "bench-python-c_reader"
    subprocess.run(["cc", "-O2", "-std=c11", "-Wall", "-Werror", "-I", str(SOURCE_TREE), str(HERE / "c_reader.c"),
                    "-L", str(native), "-ldeskring_consumer", "-Wl,-rpath," + str(native), "-o", str(exe)],
                   check=True)
    return exe


def measure_c_reader(exe, pid, mode, seconds):
    """The C reader's key=value figures for one round."""
    r = subprocess.run([str(exe), "--pid", str(pid), "--seconds", str(seconds), "--mode", mode],
                       capture_output=True, text=True, timeout=seconds + 30)
    if r.returncode != 0:
        raise SystemExit("bench_python: c_reader %s failed (%d): %s" % (mode, r.returncode, r.stderr.strip()))
    return {k: float(v) for k, v in (line.split("=", 1) for line in r.stdout.split())}


def measure_python_grab_out_ms(producer, out, seconds):
    """Back-to-back grab(out=) of the newest frame: (reads, seconds, each
    read's time in seconds)."""
    times = []
    clock = time.perf_counter
    t0 = t = clock()
    while t - t0 < seconds:
        r0 = clock()
        producer.grab(out=out)
        t = clock()
        times.append(t - r0)
    return len(times), t - t0, times


def measure_python_next_fps(producer, out, seconds):
    """grab(newer_than=last, out=) for `seconds`: (frames, seconds, skipped)."""
    last = producer.grab(out=out, timeout=5).frame_number
    first, frames = last, 0
    t0 = t = time.perf_counter()
    while t - t0 < seconds:
        last = producer.grab(newer_than=last, out=out, timeout=1).frame_number
        frames += 1
        t = time.perf_counter()
    return frames, t - t0, last - first - frames


def verdict(ratio):
    return "PASS" if ratio <= TARGET_RATIO else "FAIL"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--native", required=True, type=Path)
    ap.add_argument("--seconds", type=float, default=1.0, help="length of one round")
    ap.add_argument("--rounds", type=int, default=4, help="rounds of each side and each figure, alternating")
    args = ap.parse_args()
    build, native = args.build.resolve(), args.native.resolve()
    wine = os.environ.get("WINE")
    if not wine or not os.environ.get("DISPLAY"):
        raise SystemExit("bench_python: run inside tools/wine-session.sh")
    os.environ["DESKRING_LIBRARY"] = str(native / "libdeskring_consumer.so")
    sys.path.insert(0, str(SOURCE_TREE / "python"))
    import numpy as np
    import deskring

    c_reader = build_c_reader(native, build)
    producer_proc = start_producer(wine, build, build)
    try:
        with deskring.attach(pid=producer_proc.pid) as producer:
            producer.control(fps=PUBLISH_FPS)
            first = producer.grab(timeout=5)
            out = np.zeros_like(first.array)
            width, height = first.width, first.height
            producer.grab(out=out)  # warm: the library loaded, the pages of out in place
            py_reads = py_s = c_reads = c_s = 0.0
            py_times, c_medians = [], []
            py_frames = py_next_s = c_frames = c_next_s = 0.0
            py_skipped = c_skipped = 0
            for _ in range(args.rounds):
                c = measure_c_reader(c_reader, producer.pid, "copy", args.seconds)
                c_reads += c["reads"]
                c_s += c["seconds"]
                c_medians.append(c["median_ms"])
                n, s, times = measure_python_grab_out_ms(producer, out, args.seconds)
                py_reads += n
                py_s += s
                py_times += times
            for _ in range(args.rounds):
                c = measure_c_reader(c_reader, producer.pid, "next", args.seconds)
                c_frames += c["frames"]
                c_next_s += c["seconds"]
                c_skipped += int(c["skipped"])
                n, s, k = measure_python_next_fps(producer, out, args.seconds)
                py_frames += n
                py_next_s += s
                py_skipped += k
            status = producer.status()
            producer.control(fps=0)
    finally:
        producer_proc.kill()
        producer_proc.wait()

    # The median of every read's time on each side (the C reader reports the
    # median of each of its rounds; their median stands for it).
    py_ms = statistics.median(py_times) * 1000
    c_ms = statistics.median(c_medians)
    py_mean_ms = py_s * 1000 / py_reads
    c_mean_ms = c_s * 1000 / c_reads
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
    print("(%d rounds of %.1f s each, alternating; producer at fps %d published %.1f frames/s of %s; "
          "frames never read: python %d, C %d)" % (args.rounds, args.seconds, status["fps"], py_fps if
                                                   py_fps > c_fps else c_fps, status["backend"], py_skipped,
                                                   c_skipped))
    figures = {
        "width": width, "height": height, "rounds": args.rounds, "seconds_per_round": args.seconds,
        "target_ratio": TARGET_RATIO,
        "grab_out": {"python_median_ms": py_ms, "c_median_ms": c_ms, "python_mean_ms": py_mean_ms,
                     "c_mean_ms": c_mean_ms, "python_reads": int(py_reads), "c_reads": int(c_reads),
                     "ratio": ms_ratio, "result": verdict(ms_ratio)},
        "next_frame": {"python_fps": py_fps, "c_fps": c_fps, "python_skipped": py_skipped,
                       "c_skipped": c_skipped, "ratio": fps_ratio, "result": verdict(fps_ratio)},
        "producer": {"backend": status["backend"], "fps": status["fps"]},
    }
    path = build / "bench-python.json"
    path.write_text(json.dumps(figures, indent=2) + "\n")
    print("bench: figures in %s" % path)


if __name__ == "__main__":
    main()

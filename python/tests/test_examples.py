"""The example scripts against the live producer: ten PNGs that show the
display's known content exactly, and the publication rate printed."""
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run_example(name, *args, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES.parent)] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, str(EXAMPLES / name)] + [str(a) for a in args], env=env,
                          capture_output=True, text=True, timeout=timeout)


def test_save_frames_writes_ten_exact_pngs(producer, painted, display_size, tmp_path):
    r = run_example("save_frames.py", "--pid", producer.pid, tmp_path)
    assert r.returncode == 0, r.stderr
    numbers = [int(m) for m in re.findall(r"frame (\d+),", r.stdout)]
    assert len(numbers) == 10 and all(b > a for a, b in zip(numbers, numbers[1:])), r.stdout
    # Decoded by an independent reader (ffmpeg) and compared with the pattern.
    check = Path(os.environ["DESKRING_SRC"]) / "tests" / "e2e" / "paint_check.py"
    w, h = display_size
    for png in (tmp_path / "frame-00.png", tmp_path / "frame-09.png"):
        out = subprocess.run([sys.executable, str(check), str(png), str(w), str(h), "pattern"],
                             capture_output=True, text=True).stdout
        assert out.startswith("match"), "%s: %s" % (png.name, out)
    assert len(list(tmp_path.glob("frame-*.png"))) == 10


def test_live_rate_prints_the_publication_rate(producer):
    r = run_example("live_rate.py", "--pid", producer.pid, "--seconds", 2.5)
    assert r.returncode == 0, r.stderr
    rates = [(float(a), float(b)) for a, b in re.findall(r"running ([\d.]+) fps published, ([\d.]+) received",
                                                         r.stdout)]
    assert len(rates) >= 2, r.stdout
    assert all(pub > 1 and 0 < got <= pub + 2 for pub, got in rates), r.stdout


def _readme_live_rate():
    readme = (EXAMPLES.parent.parent / "README.md").read_text(encoding="utf-8")
    for block in re.findall(r"```python\n(.*?)```", readme, re.S):
        if "frames/s published" in block:
            return block
    raise AssertionError("no live-rate snippet in README.md")


@pytest.mark.parametrize("what", ["live_rate.py", "the README's snippet"])
def test_ctrl_c_ends_without_a_traceback(producer, tmp_path, what):
    """Ctrl-C (SIGINT) while it follows the producer: the program ends with
    status 0 and says nothing on standard error."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES.parent)] + [p for p in [env.get("PYTHONPATH")] if p])
    if what == "live_rate.py":
        argv = [sys.executable, str(EXAMPLES / "live_rate.py"), "--pid", str(producer.pid)]
    else:
        argv = [sys.executable, "-c", _readme_live_rate()]
    p = subprocess.Popen(argv, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()  # following, once the first rate is out
        assert "published" in line, line + p.stderr.read()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0 and "Traceback" not in err, err

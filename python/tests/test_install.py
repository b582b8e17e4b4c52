"""`pip install ./python` in one command: the build step builds the consumer
library from the source tree and puts it inside the package, and the
installed package reads the live producer with nothing else set."""
import os
import subprocess
import sys
from pathlib import Path

PACKAGE = Path(__file__).resolve().parent.parent


def test_pip_install_builds_a_working_package(tmp_path, producer):
    venv = tmp_path / "venv"
    # Debian's numpy, pip and setuptools from the system site: nothing is downloaded.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True)
    py = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k not in ("DESKRING_LIBRARY", "PYTHONPATH")}
    r = subprocess.run([str(py), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                        str(PACKAGE)], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    probe = ("import deskring, deskring._native as n, sys\n"
             "assert n.library_path().startswith(sys.prefix), n.library_path()\n"
             "with deskring.attach(pid=%d) as p:\n"
             "    f = p.grab(timeout=5)\n"
             "    print(deskring.__file__, f.width, f.height, f.frame_number)\n" % producer.pid)
    r = subprocess.run([str(py), "-c", probe], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    where, width, height, number = r.stdout.split()
    assert where.startswith(str(venv)), where
    assert int(width) > 0 and int(height) > 0 and int(number) >= 1

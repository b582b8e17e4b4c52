"""Fixtures: a live producer under Wine on the session's X display, showing
known content.

These tests run inside tools/wine-session.sh (WINE, WINEPREFIX and DISPLAY
set) with DESKRING_BUILD naming the cross build (deskring.exe and
tests/paint_window.exe) and the package importable with its Linux library
(DESKRING_LIBRARY or the library inside the package).
"""
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

READY_RE = re.compile(r"region: contract ready \(producer=(?:0x)?([0-9A-Fa-f]+) ")


def _need_env(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail("%s is not set: run these tests through tools/wine-session.sh "
                    "(make test)" % name)
    return value


@pytest.fixture(scope="session")
def build_dir():
    return Path(_need_env("DESKRING_BUILD"))


@pytest.fixture(scope="session")
def wine():
    _need_env("DISPLAY")
    return _need_env("WINE")


@pytest.fixture(scope="session")
def display_size(wine):
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
    w = int(re.search(r"Width:\s+(\d+)", out).group(1))
    h = int(re.search(r"Height:\s+(\d+)", out).group(1))
    return w, h


def expected_pattern(width, height):
    """The BGRA image paint_window's "pattern" shows (alpha not compared):
    red = x & 255, green = y & 255, blue = 0x80 | (x >> 8) & 15 | ((y >> 8) & 7) << 4."""
    x = np.arange(width, dtype=np.uint32)[None, :]
    y = np.arange(height, dtype=np.uint32)[:, None]
    img = np.empty((height, width, 3), dtype=np.uint8)
    img[:, :, 0] = 0x80 | ((x >> 8) & 15) | (((y >> 8) & 7) << 4)
    img[:, :, 1] = y & 255
    img[:, :, 2] = x & 255
    return img


class Process:
    """A Windows program started under Wine; stopped by its process id."""

    def __init__(self, argv, log_path, env=None):
        self.log_path = Path(log_path)
        self._log = open(self.log_path, "wb")
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                      stderr=subprocess.STDOUT, env=env)
        # `wine program.exe` runs the program in this very process: its Unix
        # pid is the pid whose memory holds the producer's region.
        self.pid = self.popen.pid

    def text(self):
        return self.log_path.read_text(errors="replace")

    def wait_for(self, needle, seconds=30.0):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if needle in self.text():
                return
            if self.popen.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("%r not seen (exit %r); output:\n%s" % (needle, self.popen.poll(), self.text()))

    def kill(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGKILL)
        self.popen.wait(timeout=30)
        self._log.close()


class Producer(Process):
    """deskring.exe with the gdi backend, its log on disk, its region's base."""

    def __init__(self, wine, exe, log_path, env=None):
        """env: variables set for this producer alone, over this process's
        environment (EYES is never passed on)."""
        self.exe = Path(exe)
        full = dict(os.environ)
        full.pop("EYES", None)
        full.update(env or {})
        super().__init__([wine, str(exe)], log_path, env=full)
        self.wait_for("eyes(gdi): desktop")
        m = READY_RE.search(self.text())
        assert m, self.text()
        self.base = int(m.group(1), 16)


@pytest.fixture(scope="session")
def painted(wine, build_dir, tmp_path_factory, display_size):
    """The known pattern over the whole display, with the window's own cursor
    and the pointer over it."""
    work = tmp_path_factory.mktemp("paint")
    p = Process([wine, str(build_dir / "tests" / "paint_window.exe"), "pattern", "--cursor"], work / "paint.out")
    try:
        p.wait_for("paint: ready")
        subprocess.run(["xdotool", "mousemove", "200", "150"], capture_output=True)
        yield expected_pattern(*display_size)
    finally:
        p.kill()


@pytest.fixture(scope="session")
def producer(wine, build_dir, painted, tmp_path_factory):
    """The producer every test shares (the ones that kill one start their own)."""
    work = tmp_path_factory.mktemp("producer")
    p = Producer(wine, build_dir / "deskring.exe", work / "producer.log")
    try:
        yield p
    finally:
        p.kill()


@pytest.fixture
def own_producer(wine, build_dir, painted, tmp_path):
    """A producer for one test, under a program name no other process has."""
    exe = tmp_path / ("deskring-%d.exe" % os.getpid())
    shutil.copyfile(build_dir / "deskring.exe", exe)
    p = Producer(wine, exe, tmp_path / "producer.log")
    try:
        yield p
    finally:
        p.kill()

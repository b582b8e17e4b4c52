"""Ctrl-C during the package's long waits: SIGINT 1 s into a 30 s wait raises
KeyboardInterrupt within 200 ms, with nothing left half done (a control
change interrupted during its wait for the acknowledgement is written whole:
seq even, the new value in place). Over a memory image (nothing newer ever
comes, nothing acknowledges) and over the live producer, paused or stopped
with SIGSTOP."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import deskring

CHILD = Path(__file__).with_name("sigint_child.py")


def interrupt_after_a_second(*args):
    """Runs sigint_child.py with args, sends SIGINT 1 s after it says ready;
    returns (seconds from the signal to the KeyboardInterrupt, its output)."""
    p = subprocess.Popen([sys.executable, str(CHILD)] + [str(a) for a in args], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    try:
        line = p.stdout.readline()
        assert line.strip() == "ready", line + p.stdout.read()
        time.sleep(1.0)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    lines = out.splitlines()
    assert lines and lines[0].startswith("interrupted "), out
    return float(lines[0].split()[1]) - sent, out


@pytest.mark.parametrize("mode", ["image-grab", "image-control"])
def test_interrupt_over_a_memory_image(mode):
    took, out = interrupt_after_a_second(mode)
    assert took < 0.2, "KeyboardInterrupt %.3f s after SIGINT\n%s" % (took, out)
    if mode == "image-control":
        # Written whole before the wait: an even seq, the value in place.
        seq, fps = [int(w) for w in out.splitlines()[1].split()[2::2]]
        assert seq % 2 == 0 and seq > 0 and fps == 7, out


@pytest.mark.parametrize("mode,how", [("live-grab", "paused"), ("live-grab", "SIGSTOP"),
                                      ("live-control", "SIGSTOP")])
def test_interrupt_with_the_live_producer(producer, mode, how):
    with deskring.attach(pid=producer.pid) as p:
        try:
            if how == "paused":
                p.control(pause=True)
            else:
                os.kill(producer.pid, signal.SIGSTOP)
            took, out = interrupt_after_a_second(mode, producer.pid)
        finally:
            if how == "SIGSTOP":
                os.kill(producer.pid, signal.SIGCONT)
            p.control(run=True, fps=0, timeout=float("inf"))  # no limit
    assert took < 0.2, "KeyboardInterrupt %.3f s after SIGINT\n%s" % (took, out)
    if mode == "live-control":
        seq, fps = [int(w) for w in out.splitlines()[1].split()[2::2]]
        assert seq % 2 == 0 and fps == 7, out

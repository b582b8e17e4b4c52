"""What a wait that ends without its frame or acknowledgement says, against
the live producer: the whole time asked (not the last short library call's)
and what the producer was seen doing: paused, stopped, running ahead of
nothing, or frozen (its heartbeat not moving: the process stopped)."""
import os
import signal
import time

import pytest

import deskring


def _timeout_text(call, seconds):
    t0 = time.monotonic()
    with pytest.raises(deskring.Timeout) as err:
        call()
    assert time.monotonic() - t0 >= seconds - 0.01, "the whole wait"
    return str(err.value)


def test_a_timeout_says_the_whole_wait_and_what_the_producer_does(own_producer):
    with deskring.attach(pid=own_producer.pid) as p:
        p.grab(timeout=10)
        try:
            for command, state in (("pause", "paused"), ("stop", "stopped")):
                p.control(**{command: True})
                newest = p.status()["frame_count"]
                text = _timeout_text(lambda: p.grab(newer_than=newest, timeout=1.2), 1.2)
                assert "no frame after %d within 1.2 s" % newest in text, text
                assert "the producer is %s: it publishes nothing until control(run=True)" % state in text, text
            p.control(run=True)
            newest = p.status()["frame_count"]
            text = _timeout_text(lambda: p.grab(newer_than=newest + 10**9, timeout=0.8), 0.8)
            assert "within 0.8 s" in text and "the producer runs (running) and its newest frame is" in text, text

            os.kill(own_producer.pid, signal.SIGSTOP)
            try:
                newest = p.status()["frame_count"]
                text = _timeout_text(lambda: p.grab(newer_than=newest, timeout=1.5), 1.5)
                assert "within 1.5 s" in text and "the producer is frozen: its heartbeat has not moved for" in text, text
                text = _timeout_text(lambda: p.control(fps=7, timeout=1.0), 1.0)
                assert "not acknowledged within 1 s: the producer is frozen" in text, text
                assert "the values stay written and take effect when it resumes" in text, text
                assert p.status()["control"]["fps"] == 7
            finally:
                os.kill(own_producer.pid, signal.SIGCONT)
            # Taken once it runs again.
            until = time.monotonic() + 5
            while time.monotonic() < until and p.status()["fps"] != 7:
                time.sleep(0.05)
            assert p.status()["fps"] == 7
        finally:
            p.control(run=True, fps=0)

"""The package against a live producer under Wine (fixtures in conftest.py)."""
import time
import tracemalloc

import numpy as np
import pytest

import deskring

from contract_sizes import CONTROL_OFFSET, RING_OFFSET


def differing(frame_array, expected):
    """Pixels whose blue, green or red differ (the fourth byte is not content)."""
    return int(np.count_nonzero(np.any(frame_array[:, :, :3] != expected, axis=2)))


@pytest.fixture
def prod(producer):
    with deskring.attach(pid=producer.pid) as p:
        yield p


def test_frame_pixels_equal_the_display(prod, painted, display_size):
    w, h = display_size
    # The window may still be reaching the screen when the first frames go out.
    bad = None
    until = time.monotonic() + 15
    last = 0
    while time.monotonic() < until:
        f = prod.grab(newer_than=last, timeout=5)
        last = f.frame_number
        assert f.array.shape == (h, w, 4) and f.array.dtype == np.uint8
        assert (f.width, f.height) == (w, h)
        assert f.pixels is f.array
        bad = differing(f.array, painted)
        if bad == 0:
            break
        time.sleep(0.2)
    assert bad == 0, "%d of %d pixels differ from the painted pattern" % (bad, w * h)
    assert f.array.flags.c_contiguous and f.array.flags.writeable
    assert f.timestamp_ns > 0


def test_newer_than_gives_strictly_newer_frames(prod):
    first = prod.grab()
    numbers = [first.frame_number]
    stamps = [first.timestamp_ns]
    for _ in range(5):
        f = prod.grab(newer_than=numbers[-1], timeout=2)
        numbers.append(f.frame_number)
        stamps.append(f.timestamp_ns)
    assert all(b > a for a, b in zip(numbers, numbers[1:])), numbers
    assert all(b > a for a, b in zip(stamps, stamps[1:])), stamps
    # A number a few frames ahead is waited for and comes; one far ahead is
    # waited for the whole time asked and times out: neither is numbers that
    # went back.
    ahead = prod.grab(newer_than=numbers[-1] + 5, timeout=5)
    assert ahead.frame_number > numbers[-1] + 5
    t0 = time.monotonic()
    with pytest.raises(deskring.Timeout) as err:
        prod.grab(newer_than=ahead.frame_number + 10**9, timeout=1.5)
    assert time.monotonic() - t0 >= 1.5
    assert err.value.code != 0 and err.value.message
    assert isinstance(err.value, deskring.DeskringError)


def test_out_is_filled_in_place(prod, painted, display_size):
    w, h = display_size
    out = np.zeros((h, w, 4), dtype=np.uint8)
    pointer = out.ctypes.data
    numbers = []
    tracemalloc.start()
    try:
        for _ in range(5):
            f = prod.grab(out=out, newer_than=numbers[-1] if numbers else 0, timeout=2)
            assert f.array is out
            assert f.array.ctypes.data == pointer
            numbers.append(f.frame_number)
        _, peak_out = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        prod.grab()
        _, peak_new = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Filling the caller's array allocates no frame; a plain grab() does.
    assert peak_out < 1 << 20, peak_out
    assert peak_new >= w * h * 4, peak_new
    assert differing(out, painted) == 0
    assert numbers == sorted(set(numbers))


@pytest.mark.parametrize("make, what", [
    (lambda w, h: np.zeros((h, w, 3), np.uint8), "shape"),
    (lambda w, h: np.zeros((h, w + 1, 4), np.uint8), "shape"),
    (lambda w, h: np.zeros((h - 1, w, 4), np.uint8), "shape"),
    (lambda w, h: np.zeros((h, w, 4), np.uint16), "dtype"),
    (lambda w, h: np.zeros((h, w * 2, 4), np.uint8)[:, ::2], "contiguous"),
    (lambda w, h: np.zeros((w, h, 4), np.uint8).transpose(1, 0, 2), "contiguous"),
    (lambda w, h: np.zeros((h, w, 4), np.uint8).tolist(), "array"),
    (lambda w, h: _read_only(np.zeros((h, w, 4), np.uint8)), "writeable"),
])
def test_out_that_does_not_fit_is_refused(prod, display_size, make, what):
    out = make(*display_size)
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(deskring.FrameMismatch) as err:
        prod.grab(out=out)
    assert what in str(err.value)
    assert isinstance(err.value, ValueError)
    if before is not None:
        assert np.array_equal(out, before), "a refused array was written"


def _read_only(a):
    a.setflags(write=False)
    return a


def _wait_status(prod, key, value, seconds=10):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        s = prod.status()
        if s[key] == value:
            return s
        time.sleep(0.05)
    raise AssertionError("status %s is %r, expected %r" % (key, prod.status()[key], value))


def test_status_is_the_header(prod, display_size):
    s = prod.status()
    for key in ("latest_slot", "frame_count", "slot_seq", "slots", "heartbeat", "start_count", "status",
                "backend_id", "backend", "error", "fps", "contract_version", "control_ack", "request_ack",
                "capture_flags", "capture_flags_names", "control"):
        assert key in s, key
    assert s["contract_version"] == 1
    assert s["capture_flags"] == 0 and s["capture_flags_names"] == []  # the display is there
    assert s["backend_id"] == 3 and s["backend_name"] == s["backend"] == "gdi"
    assert s["error"] == 0
    assert s["latest_slot"] in (0, 1, 2)
    slot = s["slots"][s["latest_slot"]]
    assert (slot["width"], slot["height"], slot["stride"]) == (display_size[0], display_size[1],
                                                                 display_size[0] * 4)
    assert slot["frame_number"] <= s["frame_count"]
    assert len(s["slot_seq"]) == 3 and len(s["slots"]) == 3
    hb = s["heartbeat"]
    time.sleep(0.6)
    assert prod.status()["heartbeat"] > hb


def test_control_is_acknowledged_and_shows_in_status(prod):
    r = prod.control(pause=True)
    assert r.acked and r.seq % 2 == 0
    s = _wait_status(prod, "status", 2)
    assert s["status_name"] == "paused"
    assert s["control_ack"] == r.seq and s["control"]["command"] == 2
    fc = prod.status()["frame_count"]
    time.sleep(0.5)
    assert prod.status()["frame_count"] == fc, "frames published while paused"
    with pytest.raises(deskring.Timeout):
        prod.grab(newer_than=fc, timeout=0.3)

    r = prod.control(run=True)
    assert r.acked
    starts = prod.status()["start_count"]
    s = _wait_status(prod, "status", 1)
    assert s["status_name"] == "running" and s["start_count"] >= starts
    assert prod.grab(newer_than=fc, timeout=2).frame_number > fc

    r = prod.control(fps=5)
    assert r.acked
    assert _wait_status(prod, "fps", 5)["control"]["fps"] == 5
    r = prod.control(fps=0)
    assert r.acked
    assert _wait_status(prod, "fps", 30)["control"]["fps"] == 0

    r = prod.control(cursor=False)
    s = prod.status()
    assert r.acked and s["control_ack"] == r.seq and s["control"]["cursor"] == 0
    r = prod.control(cursor=True)
    s = prod.status()
    assert r.acked and s["control_ack"] == r.seq and s["control"]["cursor"] == 1

    # A request at 1 frame per second is served at once with the token.
    prod.control(fps=1)
    _wait_status(prod, "fps", 1)
    r = prod.control(request=True)
    assert r.acked and r.request is not None
    assert _wait_status(prod, "request_ack", r.request, seconds=0.9)["request_ack"] == r.request
    prod.control(fps=0)

    r = prod.control(stop=True)
    assert _wait_status(prod, "status", 3)["status_name"] == "stopped"
    prod.control(run=True)
    _wait_status(prod, "status", 1)


@pytest.mark.parametrize("kwargs, exc", [
    (dict(), ValueError),
    (dict(run=True, pause=True), ValueError),
    (dict(run=True, stop=True), ValueError),
    (dict(fps=-1), ValueError),
    (dict(fps=2**32), ValueError),
    (dict(fps=1.5), TypeError),
    (dict(request=-3), ValueError),
])
def test_control_refuses_bad_arguments(prod, kwargs, exc):
    seq = prod.status()["control"]["seq"]
    with pytest.raises(exc):
        prod.control(**kwargs)
    assert prod.status()["control"]["seq"] == seq, "a refused control call wrote the block"


def test_control_without_waiting(prod):
    r = prod.control(cursor=True, wait=False)
    assert r.acked is None
    until = time.monotonic() + 2
    while prod.status()["control_ack"] != r.seq and time.monotonic() < until:
        time.sleep(0.01)
    assert prod.status()["control_ack"] == r.seq


@pytest.mark.parametrize("offset", [CONTROL_OFFSET, RING_OFFSET, RING_OFFSET + 4096, 64 * 1024])
def test_wrong_address_is_not_a_contract(producer, offset):
    with pytest.raises(deskring.NotAContract) as err:
        deskring.attach(pid=producer.pid, addr=producer.base + offset)
    assert err.value.code != 0 and err.value.message


def test_unmapped_address_is_not_a_contract(producer):
    with pytest.raises(deskring.NotAContract):
        deskring.attach(pid=producer.pid, addr=0x7F0000000000)


def test_right_address_attaches(producer):
    with deskring.attach(pid=producer.pid, addr=producer.base) as p:
        assert p.status()["contract_version"] == 1
        assert p.base == producer.base


def test_no_such_process(producer):
    with pytest.raises(deskring.DeskringError) as err:
        deskring.attach(pid=2**22 + 12345)
    assert isinstance(err.value, (deskring.NotFound, deskring.ProducerGone))


def test_attach_by_name_and_killed_producer_is_gone(own_producer, display_size):
    with deskring.attach(name=own_producer.exe.name) as p:
        assert p.pid == own_producer.pid
        assert p.base == own_producer.base
        f = p.grab(timeout=5)
        assert f.array.shape == (display_size[1], display_size[0], 4)
        own_producer.kill()
        with pytest.raises(deskring.ProducerGone) as err:
            p.grab(timeout=1)
        assert err.value.code != 0 and err.value.message
        with pytest.raises(deskring.ProducerGone):
            p.status()
        with pytest.raises(deskring.ProducerGone):
            p.control(pause=True)


def test_closed_producer_refuses_calls(producer):
    p = deskring.attach(pid=producer.pid)
    p.close()
    p.close()
    with pytest.raises(deskring.DeskringError):
        p.grab()


def test_frames_follow_the_producer_and_to_png_shows_them(prod, painted, display_size, tmp_path):
    import os
    import subprocess
    import sys
    numbers = []
    for frame in prod.frames(timeout=5):
        numbers.append(frame.frame_number)
        if len(numbers) == 6:
            break
    assert all(b > a for a, b in zip(numbers, numbers[1:])), numbers
    # The PNG, decoded by an independent reader (ffmpeg), is the display's content.
    png = deskring.to_png(frame, tmp_path / "frame.png")
    check = os.path.join(os.environ["DESKRING_SRC"], "tests", "e2e", "paint_check.py")
    w, h = display_size
    out = subprocess.run([sys.executable, check, str(png), str(w), str(h), "pattern"],
                         capture_output=True, text=True).stdout
    assert out.startswith("match"), out


def test_capture_blocked_without_a_display_shows_in_status_and_peek(wine, build_dir, tmp_path):
    """A gdi producer whose DISPLAY names no X server: it starts, but no screen
    copy works. Its header says running with capture_flags "blocked" and
    "failing", in status() and in the native deskring-peek; a stray write
    into the word is gone again within a heartbeat."""
    import os
    import re
    import subprocess
    from conftest import Producer
    display = next(":%d" % d for d in range(577, 700) if not os.path.exists("/tmp/.X11-unix/X%d" % d))
    p = Producer(wine, build_dir / "deskring.exe", tmp_path / "producer.log", env={"DISPLAY": display})
    try:
        blocked_failing = deskring.CAPTURE_BLOCKED | deskring.CAPTURE_FAILING
        with deskring.attach(pid=p.pid) as prod:
            until = time.monotonic() + 10
            while prod.status()["capture_flags"] != blocked_failing and time.monotonic() < until:
                time.sleep(0.05)
            s = prod.status()
            assert s["capture_flags"] == blocked_failing, p.text()
            assert s["capture_flags_names"] == ["blocked", "failing"]
            assert s["status_name"] == "running" and s["backend_name"] == "gdi"
            assert "eyes(gdi): capture failing for 1 s (BitBlt)" in p.text()

            native = os.environ.get("DESKRING_NATIVE_BUILD")
            assert native, "DESKRING_NATIVE_BUILD is not set: run through make test"
            out = subprocess.run([os.path.join(native, "deskring-peek"), "--pid", str(p.pid), "--addr", "%x" % p.base,
                                  "status", "--interval-ms", "1"], capture_output=True, text=True, timeout=30)
            assert out.returncode == 0, out.stderr
            assert re.findall(r"^capture_flags=(.*)$", out.stdout, re.M) == [str(blocked_failing)]
            assert re.findall(r"^capture_flags_names=(.*)$", out.stdout, re.M) == ["blocked,failing"]

            # Scribbled: the heartbeat (every 250 ms) stores the word again.
            with open("/proc/%d/mem" % p.pid, "r+b", buffering=0) as mem:
                mem.seek(p.base + 168)
                mem.write((0).to_bytes(4, "little"))
            until = time.monotonic() + 1.0
            while prod.status()["capture_flags"] != blocked_failing and time.monotonic() < until:
                time.sleep(0.01)
            assert prod.status()["capture_flags"] == blocked_failing, "not healed within a second"
    finally:
        p.kill()

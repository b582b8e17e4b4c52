"""Frame numbers that went back, end to end with the live producer: a frame
number written into the header by another consumer (under an even counter,
so no reader can tell it from the producer's own) is taken, and the wait
for a frame after it ends in SequenceWentBack (Python) or a resumed stream
(deskring-peek stream) once the producer's heartbeat has stored its own count
again; both then keep receiving the producer's frames."""
import ctypes
import os
import subprocess
import time

import pytest

import deskring
from deskring import _native as n

SCRIBBLED = 1 << 40


def scribble_number(producer_pid, base, p):
    """Writes SCRIBBLED into the newest slot's frame_number and into
    frame_count, through the producer process's memory (as a stray consumer
    would); returns the slot."""
    slot = p.status()["latest_slot"]
    value = SCRIBBLED.to_bytes(8, "little")
    desc = n.ProducerHeader.slots.offset + slot * ctypes.sizeof(n.SlotDesc) + n.SlotDesc.frame_number.offset
    with open("/proc/%d/mem" % producer_pid, "r+b", buffering=0) as mem:
        mem.seek(base + desc)
        mem.write(value)
        mem.seek(base + n.ProducerHeader.frame_count.offset)
        mem.write(value)
    return slot


def test_grab_loop_resumes_after_a_scribbled_number(producer):
    with deskring.attach(pid=producer.pid) as p:
        p.control(pause=True)
        try:
            newest = p.grab().frame_number
            # Taken as it stands (no reader can tell), unless the heartbeat
            # healed it first: then once more.
            got = None
            for _ in range(20):
                scribble_number(producer.pid, p.base, p)
                try:
                    got = p.grab(newer_than=newest, timeout=0.3).frame_number
                except deskring.Timeout:
                    continue  # healed before the read
                if got == SCRIBBLED:
                    break
            assert got == SCRIBBLED
            start = time.monotonic()
            with pytest.raises(deskring.SequenceWentBack) as err:
                p.grab(newer_than=got, timeout=10)
            assert time.monotonic() - start < 2.0
            assert err.value.frame_number == newest, "the producer's own newest number"
            assert err.value.code == n.WENT_BACK
            # The loop resumes from the newest frame and keeps receiving the
            # producer's frames.
            p.control(run=True)
            after = err.value.frame_number - 1
            numbers = []
            for _ in range(5):
                f = p.grab(newer_than=after, timeout=5)
                numbers.append(f.frame_number)
                after = f.frame_number
            assert numbers == sorted(numbers) and len(set(numbers)) == 5 and numbers[-1] < SCRIBBLED, numbers
            assert numbers[0] >= newest
        finally:
            p.control(run=True)


def test_stream_resumes_after_a_scribbled_number(producer):
    peek = os.path.join(os.environ["DESKRING_NATIVE_BUILD"], "deskring-peek")
    with deskring.attach(pid=producer.pid) as p:
        s = subprocess.Popen([peek, "--pid", str(producer.pid), "stream", "--stats", "--seconds", "6"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            lines = []
            taken = False
            until = time.monotonic() + 5
            while time.monotonic() < until:
                line = s.stderr.readline()
                if not line:
                    break
                lines.append(line.rstrip("\n"))
                if line.startswith("frame_number=") and not taken:
                    if int(line.split()[0].split("=")[1]) == SCRIBBLED:
                        taken = True
                    elif len(lines) % 5 == 0:
                        scribble_number(producer.pid, p.base, p)
                if "went back" in line:
                    break
            # The rest through the same reader (what readline has buffered
            # is not lost), to the end of the stream (--seconds 6).
            lines += s.stderr.read().splitlines()
            s.wait(timeout=30)
        finally:
            if s.poll() is None:
                s.kill()
                s.wait()
    text = "\n".join(lines)
    assert s.returncode == 0, text
    back = [i for i, l in enumerate(lines) if "went back" in l]
    assert back, text
    first = back[0]
    assert lines[first].startswith("peek: stream: frame numbers went back from %d to " % SCRIBBLED), text
    assert "resuming from the newest frame" in lines[first]
    stats = [l for l in lines[first:] if l.startswith("went_back ")]
    assert stats and stats[0].startswith("went_back from=%d newest=" % SCRIBBLED), text
    after = [int(l.split()[0].split("=")[1]) for l in lines[first:] if l.startswith("frame_number=")]
    # The producer's own frames keep coming after the resumption, in order.
    assert len(after) >= 10, text
    own = [x for x in after if x < SCRIBBLED]
    assert own == sorted(own) and len(own) >= 10, text

"""A long wait of the package, for the Ctrl-C tests (test_interrupt.py): run
as a program, it prints "ready" just before the wait, then, when SIGINT
arrives, "interrupted T" with T its time.monotonic() at the moment the
KeyboardInterrupt reached Python code, and what the region shows afterwards.

    sigint_child.py image-grab | image-control | live-grab PID | live-control PID
"""
import sys
import time

import numpy as np

import deskring
from deskring import _native as n

from contract_sizes import CONTROL_OFFSET, REGION_BYTES


def image():
    """A region in this process's memory with frame 1 published and no
    producer: nothing newer ever comes, nothing acknowledges."""
    mem = np.zeros(REGION_BYTES, dtype=np.uint8)
    hdr = n.ProducerHeader.from_buffer(mem)
    ctl = n.ControlBlock.from_buffer(mem, CONTROL_OFFSET)
    hdr.contract_version, hdr.status, hdr.backend_id = 1, 1, 3
    ctl.command, ctl.cursor = 1, 1
    d = hdr.slots[0]
    d.width, d.height, d.stride, d.frame_number = 4, 2, 16, 1
    hdr.slot_seq[0], hdr.frame_count, hdr.latest_slot = 2, 1, 0
    return mem, deskring.attach_memory(mem)


def main():
    mode = sys.argv[1]
    if mode.startswith("image"):
        mem, p = image()
    else:
        p = deskring.attach(pid=int(sys.argv[2]))
    if mode.endswith("grab"):
        newer = p.status()["frame_count"]

        def wait():
            p.grab(newer_than=newer, timeout=30)
    else:
        def wait():
            p.control(fps=7, wait=True, timeout=30)
    print("ready", flush=True)
    try:
        wait()
        print("returned", flush=True)
    except KeyboardInterrupt:
        t = time.monotonic()
        ctl = p.status()["control"]
        print("interrupted %.6f" % t, flush=True)
        print("control seq %d fps %d" % (ctl["seq"], ctl["fps"]), flush=True)
    p.close()


if __name__ == "__main__":
    main()

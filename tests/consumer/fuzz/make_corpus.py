#!/usr/bin/env python3
"""Writes the checked-in seed inputs of the reader's fuzz target
(tests/consumer/fuzz/fuzz_reader.cpp) into tests/consumer/fuzz/corpus/reader/.

usage: make_corpus.py [DIR]
"""
import os
import struct
import sys

NO_SLOT = 0xFFFFFFFF


def header(latest=NO_SLOT, count=0, seqs=(0, 0, 0), slots=(), status=1, backend=3, fps=30, ack=0, req_ack=0):
    descs = list(slots) + [(0, 0, 0, 0, 0)] * (3 - len(slots))
    h = struct.pack("<IIQ3II", latest, 0, count, *seqs, 0)
    for w, hh, s, fn, t in descs:
        h += struct.pack("<IIIIQQ", w, hh, s, 0, fn, t)
    h += struct.pack("<QIIIIII II", 9, 1, status, backend, 0, fps, 1, ack, req_ack)
    h += b"\0" * 24
    assert len(h) == 192, len(h)
    return h


def control(seq=0, command=1, fps=0, cursor=1, request=0):
    c = struct.pack("<IIIII", seq, command, fps, cursor, request) + b"\0" * 44
    assert len(c) == 64
    return c


def choices(capacity, reach_all=True, after=0, set_bits=0, command=1, fps=0, cursor=1):
    return struct.pack("<IIIBBBB", capacity, 1 if reach_all else 0x100, after, set_bits, command, fps, cursor)


def pixels(n):
    return bytes((i * 7) & 255 for i in range(n))


LOG = (b"region: contract ready (producer=0000000000A00000 control=0000000000A01000 ring=0000000000C00000)\n"
       b"present: stopped\n"
       b"region: contract ready (producer=0x7f0000200000 control=0x7f0000201000 ring=0x7f0000400000)\n")

SEEDS = {
    "no_frame_yet": header() + control() + choices(4096),
    "frame_16x16": header(0, 1, (2, 0, 0), [(16, 16, 64, 1, 5)]) + control() + choices(1024) + pixels(1024),
    "frame_too_small": header(0, 1, (2, 0, 0), [(16, 16, 64, 1, 5)]) + control() + choices(1000) + pixels(1024),
    "slot_being_written": header(1, 4, (4, 3, 2), [(8, 8, 32, 3, 1), (8, 8, 32, 4, 2), (8, 8, 32, 2, 3)])
    + control() + choices(256) + pixels(256),
    "width_wraps_stride_0": header(0, 1, (2, 0, 0), [(0x40000000, 1, 0, 1, 5)]) + control() + choices(4096),
    "width_wraps_stride_4": header(0, 1, (2, 0, 0), [(0x40000001, 1, 4, 1, 5)]) + control() + choices(4096),
    "width_2g_height_0": header(0, 1, (2, 0, 0), [(0x80000000, 0, 0, 1, 5)]) + control() + choices(4096),
    "width_0": header(0, 1, (2, 0, 0), [(0, 5, 0, 1, 5)]) + control() + choices(4096),
    "frame_1080p": header(2, 3, (2, 2, 2), [(1920, 1080, 7680, 1, 1)] * 3) + control()
    + choices(0x80000000) + pixels(4096),
    "frame_4096x2048": header(0, 1, (2, 0, 0), [(4096, 2048, 16384, 1, 1)]) + control()
    + choices(0x80000000) + pixels(4096),
    "control_write_odd_seq": header() + control(seq=5) + choices(64, set_bits=15, command=2, fps=12, cursor=0),
    "short_region": header(0, 1, (2, 0, 0), [(16, 16, 64, 1, 5)]) + control() + choices(1024, reach_all=False),
    "log_two_runs": header() + control() + choices(64) + pixels(4096) + LOG,
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "reader")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

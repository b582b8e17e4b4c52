#!/usr/bin/env python3
"""A reader that holds one guest handle while the producer inside restarts.

usage: guest_follow.py RAM_FILE SECONDS GRAB_TIMEOUT [MACHINE RAM_SIZE]

Prints "reader: ready" once attached, then grabs until a later region
(generation 2 or more) has given five frames of the solid colour 2080c0, or
SECONDS pass. The first region shows paint_window's pattern; each frame is
compared whole with the pattern and with the solid colour. Last line:
"reader: followed" when generation 1 gave only the pattern and later
generations only the solid colour, five frames of it in one; "reader: wrong"
otherwise.
"""
import sys
import time

import numpy as np

import deskring


def classify(bgra):
    """The whole frame compared: "pattern" when every pixel is paint_window's
    pattern, "solid" when every pixel is the solid colour, else "other"."""
    height, width = bgra.shape[:2]
    rgb = bgra[:, :, 2::-1]
    if (rgb == np.array([0x20, 0x80, 0xc0], np.uint8)).all():
        return "solid"
    x = np.arange(width)[None, :]
    y = np.arange(height)[:, None]
    want = np.empty((height, width, 3), np.uint8)
    want[:, :, 0] = x & 255
    want[:, :, 1] = y & 255
    want[:, :, 2] = 0x80 | ((x >> 8) & 15) | (((y >> 8) & 7) << 4)
    return "pattern" if np.array_equal(rgb, want) else "other"


def main():
    ram, seconds, grab_timeout = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    options = {}
    if len(sys.argv) > 5:
        options = {"machine": sys.argv[4], "ram_size": int(sys.argv[5])}
    p = deskring.attach_guest(ram, **options)
    print("reader: ready", flush=True)
    end = time.monotonic() + seconds
    gone = 0
    kinds = {}
    # The first frame of a later generation that is neither: its number and
    # what share of its pixels is the solid colour, for the summary.
    odd = None
    while time.monotonic() < end:
        try:
            f = p.grab(timeout=grab_timeout)
        except (deskring.NotFound, deskring.Timeout, deskring.Busy):
            gone += 1
            continue
        gen = p.guest_info()["generation"]
        kind = classify(f.array)
        kinds[(gen, kind)] = kinds.get((gen, kind), 0) + 1
        if gen >= 2 and kind == "other" and odd is None:
            solid = (f.array[:, :, 2::-1] == np.array([0x20, 0x80, 0xc0], np.uint8)).all(axis=2).mean()
            odd = "first other frame of generation %d: number %d, %.1f %% of it solid" % (gen, f.frame_number,
                                                                                         100.0 * solid)
        if gen >= 2 and kind == "solid" and kinds[(gen, kind)] >= 5:
            break
    print("reader: frames %s, calls without a frame %d" % (sorted(kinds.items()), gone), flush=True)
    if odd:
        print("reader: " + odd, flush=True)
    # A region found and given up before it gave a frame (a dead one seen
    # again, say) may take a generation number of its own: every later
    # generation counts as the new one.
    ok = all(k == "pattern" for (g, k) in kinds if g == 1) and all(k == "solid" for (g, k) in kinds if g >= 2)
    ok = ok and any(g >= 2 and k == "solid" and n >= 5 for (g, k), n in kinds.items())
    print("reader: " + ("followed" if ok else "wrong"), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Compares a PNG written by deskring-peek with the content paint_window shows.

usage: paint_check.py FILE.png WIDTH HEIGHT (solid RRGGBB | pattern)

The PNG is decoded by ffmpeg (an independent reader), the expected RGB image
is built from the same rule as paint_window's. Prints "match WxH" and exits 0
when every pixel is equal; otherwise prints the number of differing pixels and
the first few, and exits 1.
"""
import subprocess
import sys


def expected_rows(width, height, content):
    if content[0] == "solid":
        v = int(content[1], 16)
        row = bytes([(v >> 16) & 255, (v >> 8) & 255, v & 255]) * width
        for _ in range(height):
            yield row
        return
    reds = bytes(x & 255 for x in range(width))
    for y in range(height):
        row = bytearray(width * 3)
        row[0::3] = reds
        row[1::3] = bytes([y & 255]) * width
        row[2::3] = bytes(0x80 | ((x >> 8) & 15) | (((y >> 8) & 7) << 4) for x in range(width))
        yield bytes(row)


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    content = sys.argv[4:]
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
         "-of", "csv=p=0", path], capture_output=True, text=True)
    if probe.returncode != 0:
        print("not a readable image: " + probe.stderr.strip())
        return 1
    size = probe.stdout.strip()
    if size != "%d,%d" % (width, height):
        print("size %s, expected %dx%d" % (size.replace(",", "x"), width, height))
        return 1
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True).stdout
    if len(raw) != width * height * 3:
        print("decoded %d bytes, expected %d" % (len(raw), width * height * 3))
        return 1
    bad = 0
    shown = []
    stride = width * 3
    for y, want in enumerate(expected_rows(width, height, content)):
        got = raw[y * stride:(y + 1) * stride]
        if got == want:
            continue
        for x in range(width):
            g, w = got[x * 3:x * 3 + 3], want[x * 3:x * 3 + 3]
            if g != w:
                bad += 1
                if len(shown) < 5:
                    shown.append("(%d,%d) %s want %s" % (x, y, g.hex(), w.hex()))
    if bad:
        print("%d pixels differ: %s" % (bad, "; ".join(shown)))
        return 1
    print("match %dx%d" % (width, height))
    return 0


if __name__ == "__main__":
    sys.exit(main())

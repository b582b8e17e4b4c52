#!/usr/bin/env python3
"""Saves the next ten frames of a running producer as PNG files.

usage: save_frames.py [--pid PID | --name deskring.exe] [--addr 0xBASE] [DIR]

Uses Pillow when it is installed; otherwise writes the PNGs with zlib and
struct from the standard library.
"""
import argparse
import os
import struct
import zlib

import deskring


def write_png(path, bgra):
    """An RGB PNG from an (height, width, 4) BGRA array, without Pillow."""
    h, w, _ = bgra.shape
    rgb = bgra[:, :, 2::-1]  # BGRA -> RGB
    # Each row starts with filter type 0 (none).
    raw = b"".join(b"\0" + rgb[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def save(path, bgra):
    try:
        from PIL import Image
    except ImportError:
        write_png(path, bgra)
        return
    Image.fromarray(bgra[:, :, 2::-1]).save(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pid", type=int, help="the producer's process id (on Linux the Wine process's Linux pid)")
    ap.add_argument("--name", default="deskring.exe",
                    help="the producer's executable name, when no --pid (default deskring.exe; on Linux, of "
                         "this Wine prefix only)")
    ap.add_argument("--addr", type=lambda s: int(s, 16),
                    help="the region's base in hex (the producer= address of its log's contract line); "
                         "default: found in the process's memory")
    ap.add_argument("dir", nargs="?", default=".", help="where the PNGs go (default: here)")
    args = ap.parse_args()
    try:
        save_ten(args)
    except KeyboardInterrupt:
        pass  # Ctrl-C: the end asked for


def save_ten(args):
    os.makedirs(args.dir, exist_ok=True)
    with deskring.attach(pid=args.pid, name=args.name, addr=args.addr) as producer:
        last = 0
        for i in range(10):
            frame = producer.grab(newer_than=last, timeout=5)
            last = frame.frame_number
            path = os.path.join(args.dir, "frame-%02d.png" % i)
            save(path, frame.array)
            print("%s: frame %d, %dx%d, t=%d ns" % (path, frame.frame_number, frame.width, frame.height,
                                                   frame.timestamp_ns))


if __name__ == "__main__":
    main()

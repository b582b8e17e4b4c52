"""Frames in the orders other libraries want, without a second frame-sized
buffer.

A frame's array is (height, width, 4) uint8 in the order blue, green, red,
fourth byte; the fourth byte carries no alpha (whatever the source left
there, mostly 0 from GDI copies), so read as BGRA nearly every pixel would
be transparent. For RGB or opaque RGBA:

    frame = producer.grab(out=buf)        # one copy, out of the producer
    rgb_view(buf)                         # RGB view of the same bytes: no copy at all
    to_rgb(buf, out=rgb)                  # RGB, packed, into the caller's (h, w, 3) array
    to_rgba(buf)                          # RGBA with alpha 255, in place: buf is now RGBA
    to_png(frame, "frame.png")            # an RGB PNG file, with the standard library's zlib

Threads: any; each call works only on the arrays it is given.
"""
import struct
import zlib

import numpy as np

# Rows converted per step of to_rgba: a scratch of that many rows' worth of
# one channel, not of the frame.
_ROWS_PER_STEP = 64


def _check_bgrx(a, what="array"):
    if not isinstance(a, np.ndarray) or a.dtype != np.uint8 or a.ndim != 3 or a.shape[2] != 4:
        raise ValueError("%s must be a (height, width, 4) uint8 array (a frame's array)" % what)


def rgb_view(bgrx):
    """An (height, width, 3) RGB view of a frame's array: the same memory,
    nothing copied (not C-contiguous; numpy.ascontiguousarray packs it)."""
    _check_bgrx(bgrx)
    return bgrx[:, :, 2::-1]


def to_rgb(bgrx, out=None):
    """The frame as packed RGB: into out, a C-contiguous, writeable
    (height, width, 3) uint8 array (allocated when None), in one pass.
    Returns out."""
    _check_bgrx(bgrx)
    h, w, _ = bgrx.shape
    if out is None:
        out = np.empty((h, w, 3), np.uint8)
    elif (not isinstance(out, np.ndarray) or out.dtype != np.uint8 or out.shape != (h, w, 3)
          or not out.flags.writeable):
        raise ValueError("out must be a writeable (%d, %d, 3) uint8 array" % (h, w))
    np.copyto(out, bgrx[:, :, 2::-1])
    return out


def to_rgba(bgrx):
    """Turns a frame's array into RGBA with every alpha 255, in place (red and
    blue exchanged, the fourth byte set), and returns it: no second
    frame-sized buffer, only a scratch of a few rows."""
    _check_bgrx(bgrx)
    if not bgrx.flags.writeable:
        raise ValueError("the array is not writeable")
    h = bgrx.shape[0]
    scratch = np.empty((min(h, _ROWS_PER_STEP), bgrx.shape[1]), np.uint8)
    for y in range(0, h, _ROWS_PER_STEP):
        rows = bgrx[y:y + _ROWS_PER_STEP]
        t = scratch[:rows.shape[0]]
        np.copyto(t, rows[:, :, 0])
        rows[:, :, 0] = rows[:, :, 2]
        rows[:, :, 2] = t
        rows[:, :, 3] = 255
    return bgrx


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def to_png(frame, path, level=6):
    """Writes a frame (a Frame, or a frame's (height, width, 4) array) as an
    RGB PNG file at path, with the standard library's zlib (compression
    level 0..9); the fourth byte is no alpha and is left out. Returns path."""
    bgrx = getattr(frame, "array", frame)
    _check_bgrx(bgrx, "frame")
    h, w, _ = bgrx.shape
    if h == 0 or w == 0:
        raise ValueError("an empty frame makes no PNG")
    # Each row: filter type 0 (none), then its RGB bytes.
    raw = np.zeros((h, 1 + 3 * w), np.uint8)
    raw[:, 1:].reshape(h, w, 3)[:] = bgrx[:, :, 2::-1]
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(_png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(_png_chunk(b"IDAT", zlib.compress(raw.tobytes(), level)))
        f.write(_png_chunk(b"IEND", b""))
    return path

#!/usr/bin/env python3
"""Draws the lock and gate overlay pictures as 24-bit bottom-up BMP files.

usage: pictures.py OUT_DIR
Pure red (255, 0, 0) is the transparent background of an overlay.
"""
import os
import struct
import sys

RED = (255, 0, 0)
WHITE = (255, 255, 255)
DARK = (40, 40, 40)
GREEN = (0, 200, 0)


def bmp(width, height, pixel):
    """A 24-bit BMP; pixel(x, y) gives (r, g, b) with y = 0 the top row."""
    row_bytes = (width * 3 + 3) & ~3
    body = bytearray()
    for y in reversed(range(height)):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        body += row + bytes(row_bytes - len(row))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return header + info + bytes(body)


def lock(size):
    """A padlock: shackle above a body, on a transparent field."""
    def pixel(x, y):
        u, v = x / size, y / size
        if 0.2 <= u <= 0.8 and 0.45 <= v <= 0.9:
            return DARK if (u - 0.5) ** 2 + (v - 0.62) ** 2 < 0.004 else WHITE
        d = ((u - 0.5) ** 2 + (v - 0.45) ** 2) ** 0.5
        if v < 0.45 and 0.18 <= d <= 0.26:
            return WHITE
        return RED
    return pixel


def gate(size):
    """A gate: posts, a top rail and vertical bars, with a green frame."""
    def pixel(x, y):
        u, v = x / size, y / size
        if u < 0.06 or u > 0.94 or v < 0.06 or v > 0.94:
            return GREEN
        if 0.15 <= v <= 0.85 and (u < 0.2 or u > 0.8 or 0.15 <= v <= 0.22 or int(u * 10) % 2 == 0):
            return WHITE
        return RED
    return pixel


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, draw in (("LOCK", lock), ("GATE", gate)):
        for suffix, size in (("L", 100), ("S", 50)):
            with open(os.path.join(out_dir, "%s_%s.bmp" % (name, suffix)), "wb") as f:
                f.write(bmp(size, size, draw(size)))


if __name__ == "__main__":
    main(sys.argv[1])

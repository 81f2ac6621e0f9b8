#!/usr/bin/env python3
"""Writes the eight OSD font files from the Unifont glyphs.

usage: fonts.py UNIFONT_HEX OUT_DIR
ASCII files hold 128 glyphs by character code, GB2312 files the 94 x 94 table
from A1A1; each glyph is the Unifont glyph scaled by a whole factor, 1 bit a
pixel, rows of (width + 7) / 8 bytes, the most significant bit leftmost.
"""
import os
import sys

SCALES = (1, 2, 3, 4)


def load_hex(path):
    glyphs = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            code, _, bits = line.strip().partition(":")
            if code and bits:
                glyphs[int(code, 16)] = bits
    return glyphs


def rows_of(bits, width):
    """Rows of 16 as lists of 0/1 at `width` pixels (narrow glyphs centred)."""
    glyph_width = len(bits) * 4 // 16
    pad = (width - glyph_width) // 2 if glyph_width < width else 0
    step = len(bits) // 16
    out = []
    for r in range(16):
        value = int(bits[r * step:(r + 1) * step], 16)
        row = [(value >> (glyph_width - 1 - c)) & 1 for c in range(glyph_width)]
        out.append(([0] * pad + row + [0] * width)[:width])
    return out


def pack(rows, scale):
    data = bytearray()
    for row in rows:
        wide = [p for p in row for _ in range(scale)]
        line = bytearray((len(wide) + 7) // 8)
        for i, p in enumerate(wide):
            if p:
                line[i // 8] |= 0x80 >> (i % 8)
        data += bytes(line) * scale
    return bytes(data)


def blank(width):
    return [[0] * width for _ in range(16)]


def main(hex_path, out_dir):
    glyphs = load_hex(hex_path)
    os.makedirs(out_dir, exist_ok=True)
    ascii_rows = [rows_of(glyphs[c], 8) if c in glyphs and len(glyphs[c]) == 32 else blank(8)
                  for c in range(128)]
    hanzi_rows = []
    for first in range(0xA1, 0xFF):
        for second in range(0xA1, 0xFF):
            try:
                code = ord(bytes([first, second]).decode("gb2312"))
            except UnicodeDecodeError:
                code = None
            hanzi_rows.append(rows_of(glyphs[code], 16) if code in glyphs else blank(16))
    for scale in SCALES:
        with open(os.path.join(out_dir, "ascii_%dx%d" % (8 * scale, 16 * scale)), "wb") as f:
            f.write(b"".join(pack(rows, scale) for rows in ascii_rows))
        with open(os.path.join(out_dir, "hanzi_%dx%d" % (16 * scale, 16 * scale)), "wb") as f:
            f.write(b"".join(pack(rows, scale) for rows in hanzi_rows))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

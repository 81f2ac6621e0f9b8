#!/usr/bin/python3
"""Reference model of the camera picture routines, written from their formulas
with numpy, independent of the C++ code. Reads the input planes from standard
input and writes the result planes to standard output.

    image_model.py qr W H S T U          grey plane -> N x N picture
    image_model.py resize SW SH DW DH PLANES MODE
    image_model.py yuv2rgb W H           Y, U, V -> blue, green, red
    image_model.py rects W H x0 y0 x1 y1 [...]
    image_model.py crop W H x0 y0 x1 y1  semi-planar 4:2:0 -> cropped copy
"""
import math
import sys

import numpy as np


def cubic(t):
    t = abs(t)
    t2 = t * t
    t3 = t2 * t
    if t < 1.0:
        return 1.0 - 2.0 * t2 + t3
    if t < 2.0:
        return 4.0 - 8.0 * t + 5.0 * t2 - t3
    return 0.0


def taps(src, dst):
    """Source index (1..src-3) and four weights floor(256 K) per output position."""
    index = np.zeros(dst, dtype=np.int64)
    weight = np.zeros((dst, 4), dtype=np.int64)
    for x in range(dst):
        p = x * src / dst
        f = p - math.floor(p)
        index[x] = min(max(math.floor(p), 1), src - 3)
        for k, t in enumerate((f + 1.0, f, f - 1.0, f - 2.0)):
            weight[x, k] = math.floor(256.0 * cubic(t))
    return index, weight


def bicubic(plane, dw, dh):
    sh, sw = plane.shape
    ci, cw = taps(sw, dw)
    ri, rw = taps(sh, dh)
    src = plane.astype(np.int64)
    total = np.zeros((dh, dw), dtype=np.int64)
    for j in range(4):
        rows = src[ri - 1 + j, :]                       # dh x sw
        line = np.zeros((dh, dw), dtype=np.int64)
        for k in range(4):
            line += cw[:, k][None, :] * rows[:, ci - 1 + k]
        total += rw[:, j][:, None] * line
    out = np.where(total >= 1 << 24, 255, np.where(total < 0, 0, total >> 16))
    return out.astype(np.uint8)


def nearest(plane, dw, dh, factor):
    sh, sw = plane.shape
    ys = np.clip((np.arange(dh, dtype=np.float32) / factor).astype(np.int64), 0, sh - 1)
    xs = np.clip((np.arange(dw, dtype=np.float32) / factor).astype(np.int64), 0, sw - 1)
    return plane[ys][:, xs]


def chroma_int(plane, sw, sh, dw, dh):
    """Chroma of the bicubic mode: integer positions into the half-size plane."""
    ys = np.clip(np.arange(dh // 2) * sh // dh, 0, sh // 2 - 1)
    xs = np.clip(np.arange(dw // 2) * sw // dw, 0, sw // 2 - 1)
    return plane[ys][:, xs]


def i420_planes(data, w, h):
    y = data[:w * h].reshape(h, w)
    u = data[w * h:w * h + (w // 2) * (h // 2)].reshape(h // 2, w // 2)
    v0 = w * h * 5 // 4
    v = data[v0:v0 + (w // 2) * (h // 2)].reshape(h // 2, w // 2)
    return y, u, v


def resize(data, sw, sh, dw, dh, planes, mode):
    if planes != 1:
        y = data[:sw * sh].reshape(sh, sw)
        return (bicubic(y, dw, dh) if mode == 1 else nearest(y, dw, dh, np.float32(dw) / np.float32(sw))).tobytes()
    y, u, v = i420_planes(data, sw, sh)
    if mode == 1:
        parts = [bicubic(y, dw, dh), chroma_int(u, sw, sh, dw, dh), chroma_int(v, sw, sh, dw, dh)]
    else:
        factor = np.float32(dw) / np.float32(sw)
        parts = [nearest(p, dw // q, dh // q, factor) for p, q in ((y, 1), (u, 2), (v, 2))]
    out = bytearray(dw * dh * 3 // 2)
    out[:dw * dh] = parts[0].tobytes()
    out[dw * dh:dw * dh + len(parts[1].tobytes())] = parts[1].tobytes()
    v0 = dw * dh * 5 // 4
    out[v0:v0 + len(parts[2].tobytes())] = parts[2].tobytes()
    return bytes(out)


def qr(data, w, h, s, t, u):
    plane = data[:w * h].reshape(h, w)
    left = (w - s) // 2
    img = plane[:s, left:left + s].copy()
    if u == 1:
        img = bicubic(img, 2 * s, 2 * s)
    n = img.shape[0]
    inner = img[1:n - 1, 1:n - 1]
    img[1:n - 1, 1:n - 1] = np.where(inner < t, 0, 255)
    # In place, row by row; within a row every block read lies at or after the
    # pixel written, so a whole row is computed from the current picture.
    for r in range(1, n - 2):
        acc = np.full(n - 3, 0xFF, dtype=np.uint8)
        for dr in range(3):
            for dc in range(3):
                if dr == 1 and dc == 1:
                    continue
                acc &= img[r + dr, 1 + dc:n - 2 + dc]
        img[r, 1:n - 2] = acc
    return img.tobytes()


def yuv2rgb(data, w, h):
    y = data[:w * h].reshape(h, w).astype(np.float64)
    cw, ch = w // 2, h // 2
    u = data[w * h:w * h + cw * ch].reshape(ch, cw)
    v = data[w * h + cw * ch:w * h + 2 * cw * ch].reshape(ch, cw)
    rows = np.arange(h) // 2
    cols = np.arange(w) // 2
    cb = u[rows][:, cols].astype(np.float64) - 128.0
    cr = v[rows][:, cols].astype(np.float64) - 128.0

    def byte(x):
        return np.clip(np.trunc(x).astype(np.int64), 0, 255).astype(np.uint8).tobytes()

    blue = byte(y + 1.772 * cb + 0.5)
    green = byte(y - 0.34414 * cb - 0.71414 * cr + 0.5)
    red = byte(y + 1.402 * cr + 0.5)
    return blue + green + red


def rects(data, w, h, coords):
    img = data[:w * h].reshape(h, w).copy()
    for i in range(0, len(coords), 4):
        x0, y0, x1, y1 = coords[i:i + 4]
        img[y0, x0:x1 + 1] = 0
        img[y1, x0:x1 + 1] = 0
        img[y0:y1 + 1, x0] = 0
        img[y0:y1 + 1, x1] = 0
    return img.tobytes()


def crop(data, w, h, x0, y0, x1, y1):
    y = data[:w * h].reshape(h, w)
    chroma = data[w * h:w * h + (h // 2) * w].reshape(h // 2, w)
    out = y[y0:y1, x0:x1].tobytes()
    rows = (y1 - y0) // 2
    out += chroma[y0 // 2:y0 // 2 + rows, x0:x1].tobytes()
    return out


def main():
    op = sys.argv[1]
    a = [int(x) for x in sys.argv[2:]]
    data = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8)
    if op == "qr":
        out = qr(data, *a)
    elif op == "resize":
        out = resize(data, *a)
    elif op == "yuv2rgb":
        out = yuv2rgb(data, *a)
    elif op == "rects":
        out = rects(data, a[0], a[1], a[2:])
    elif op == "crop":
        out = crop(data, *a)
    else:
        sys.exit("unknown operation " + op)
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main()

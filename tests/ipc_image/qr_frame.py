#!/usr/bin/python3
"""Draws TEXT as a QR code into the top-centre square of a grey camera frame, as
a phone screen held to the lens would look: soft contrast, a brightness
gradient, seeded noise and a slight blur. Writes the raw plane (W x H bytes).

    qr_frame.py TEXT W H SIDE SEED > frame.raw
"""
import sys

import numpy as np
import qrcode


def main():
    text, w, h, side, seed = sys.argv[1], *map(int, sys.argv[2:6])
    code = qrcode.QRCode(border=4, error_correction=qrcode.constants.ERROR_CORRECT_M)
    code.add_data(text)
    code.make(fit=True)
    matrix = np.array(code.get_matrix(), dtype=bool)  # True: dark module, quiet zone included
    module = max(1, int(side * 0.8) // matrix.shape[0])
    drawn = np.kron(matrix, np.ones((module, module), dtype=bool))
    rng = np.random.default_rng(seed)
    frame = np.full((h, w), 190.0)
    left = (w - side) // 2
    top = (side - drawn.shape[0]) // 2
    x0 = left + (side - drawn.shape[1]) // 2
    frame[top:top + drawn.shape[0], x0:x0 + drawn.shape[1]][drawn] = 60.0
    frame += np.linspace(-15.0, 15.0, w)[None, :]          # light falling across the frame
    frame += rng.normal(0.0, 5.0, size=frame.shape)         # sensor noise
    padded = np.pad(frame, 1, mode="edge")                  # 3 x 3 box blur
    frame = sum(padded[dy:dy + h, dx:dx + w] for dy in range(3) for dx in range(3)) / 9.0
    sys.stdout.buffer.write(np.clip(np.rint(frame), 0, 255).astype(np.uint8).tobytes())


if __name__ == "__main__":
    main()

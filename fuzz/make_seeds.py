#!/usr/bin/python3
"""Writes the binary seeds of the fuzz targets below OUTDIR/<target>/ at build time.

Media seeds come from ffmpeg (a tone, a test picture); pictures and flights are
built here from their formats. Usage: make_seeds.py OUTDIR
"""
import os
import struct
import subprocess
import sys
import tempfile


def write(outdir, target, name, data):
    folder = os.path.join(outdir, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def ffmpeg(args, suffix):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out" + suffix)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + args + [out], check=True)
        with open(out, "rb") as f:
            return f.read()


def bmp(width, height, bits, top_down=False):
    row = (width * bits // 8 + 3) & ~3
    pixels = bytes((x * 7 + y * 13) & 0xFF for y in range(height) for x in range(row))
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, 0,
                       len(pixels), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + pixels


def bmp_seeds(outdir):
    # First byte: target pixel format; second: canvas side - 8.
    cases = [("rgb1555_from_24", 4, 8, 8, 5, 24), ("argb8888_from_32", 7, 16, 6, 5, 32),
             ("rgb565_from_16", 3, 8, 4, 8, 16), ("argb8888_from_24", 7, 4, 9, 3, 24),
             ("canvas_too_small", 7, 0, 12, 12, 24)]
    for name, fmt, side, w, h, bits in cases:
        write(outdir, "bmp_load", name, bytes([fmt, side]) + bmp(w, h, bits))
    write(outdir, "bmp_load", "top_down", bytes([7, 8]) + bmp(4, 4, 24, top_down=True))


def media_seeds(outdir):
    tone = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.2"]
    write(outdir, "adts_prompt", "tone_8k", ffmpeg(tone + ["-c:a", "aac", "-b:a", "12k", "-f", "adts"], ".aac"))
    stereo = ["-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000:duration=0.15", "-ac", "2"]
    write(outdir, "adts_prompt", "tone_16k_stereo", ffmpeg(stereo + ["-c:a", "aac", "-b:a", "16k", "-f", "adts"], ".aac"))
    video = ["-f", "lavfi", "-i", "testsrc=size=16x16:rate=5", "-t", "0.6", "-c:v", "libx264", "-preset",
             "ultrafast", "-pix_fmt", "yuv420p", "-g", "2"]
    write(outdir, "mp4_reader", "h264_moov_last", ffmpeg(video, ".mp4"))
    write(outdir, "mp4_reader", "h264_moov_first", ffmpeg(video + ["-movflags", "+faststart"], ".mp4"))
    both = video[:4] + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.6"] + video[4:] + [
        "-c:a", "aac", "-b:a", "12k"]
    write(outdir, "mp4_reader", "h264_and_aac", ffmpeg(both, ".mp4"))


def main():
    outdir = sys.argv[1]
    bmp_seeds(outdir)
    media_seeds(outdir)


if __name__ == "__main__":
    main()

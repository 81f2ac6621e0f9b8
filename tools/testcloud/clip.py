#!/usr/bin/python3
"""The doorbell video-message clip as the phone app reads it, written independently
of the device. A 56-byte head: ten u32 LE fields (version 1, video codec, frame
rate, width, height, video frame count, audio codec, sample bits, channel value,
sample rate) and the 16-byte IV; then per frame a 24-byte header (u32 type 0 P /
1 I / 3 audio, u32 size, u64 time stamp in ms, u64 pts in us) and size bytes. I
frames and audio frames are AES-128-CBC with PKCS#7 under the message key (its 16
characters) and the head's IV, each frame on its own; P frames are plain.

    clip.py --key KEY [--video OUT.h264] [--audio OUT.pcm] < CLIP

prints one JSON object {"head": {...}, "frames": [{"type", "size", "plain",
"timestamp", "pts"}, ...]} and writes the decrypted video (Annex B as recorded)
and audio; exit 1 for a clip that does not read (bad head, cut frame, a frame that
does not decrypt).
"""
import argparse
import json
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEAD = 56
FRAME_HEAD = 24
FIELDS = ("version", "video_codec", "fps", "width", "height", "video_frames",
          "audio_codec", "sample_bits", "channel", "sample_rate")
P_FRAME, I_FRAME, AUDIO_FRAME = 0, 1, 3


def decrypt(data, key, iv):
    if not data or len(data) % 16:
        raise ValueError("ciphertext of %d bytes" % len(data))
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(plain) + unpadder.finalize()


def read(clip, key):
    """(head dict, [(frame dict, plain bytes)]), or ValueError."""
    if len(clip) < HEAD:
        raise ValueError("clip of %d bytes" % len(clip))
    head = dict(zip(FIELDS, struct.unpack_from("<10I", clip)))
    if head["version"] != 1:
        raise ValueError("version %d" % head["version"])
    iv = clip[40:HEAD]
    head["iv"] = iv.hex()
    frames = []
    at = HEAD
    while at < len(clip):
        if at + FRAME_HEAD > len(clip):
            raise ValueError("frame header cut at %d" % at)
        ftype, size, stamp, pts = struct.unpack_from("<IIQQ", clip, at)
        at += FRAME_HEAD
        body = clip[at:at + size]
        if len(body) != size:
            raise ValueError("frame cut at %d" % at)
        at += size
        if ftype in (I_FRAME, AUDIO_FRAME):
            plain = decrypt(body, key, iv)
        elif ftype == P_FRAME:
            plain = body
        else:
            raise ValueError("frame type %d" % ftype)
        frames.append(({"type": ftype, "size": size, "plain": len(plain), "timestamp": stamp, "pts": pts}, plain))
    return head, frames


def main(argv):
    p = argparse.ArgumentParser(description="Reads a doorbell video-message clip.")
    p.add_argument("--key", required=True, help="the message key, 16 characters")
    p.add_argument("--video", help="file for the decrypted video frames")
    p.add_argument("--audio", help="file for the decrypted audio frames")
    args = p.parse_args(argv)
    if len(args.key) != 16:
        p.error("the key has 16 characters")
    try:
        head, frames = read(sys.stdin.buffer.read(), args.key.encode())
    except ValueError as err:
        print("clip.py: %s" % err, file=sys.stderr)
        return 1
    for name, kinds in ((args.video, (P_FRAME, I_FRAME)), (args.audio, (AUDIO_FRAME,))):
        if name:
            with open(name, "wb") as out:
                for frame, plain in frames:
                    if frame["type"] in kinds:
                        out.write(plain)
    json.dump({"head": head, "frames": [f for f, _ in frames]}, sys.stdout)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

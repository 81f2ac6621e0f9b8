#!/usr/bin/python3
"""The encrypted-picture format of object-storage uploads, written independently of
the device: a 64-byte head (u32 LE version 1, 16 IV characters, u32 LE plain length,
40 zero bytes) and the AES-128-CBC ciphertext of the picture with PKCS#7 padding,
key = the 16 key characters, IV = the 16 IV characters.

    picture.py decrypt --key KEY < BLOB > PICTURE     # exit 1 for a bad blob
    picture.py encrypt --key KEY [--iv IV] < PICTURE > BLOB
"""
import argparse
import secrets
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEAD = 64


def encrypt(data, key, iv=None):
    iv = iv or secrets.token_hex(8)
    padder = padding.PKCS7(128).padder()
    plain = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key.encode()), modes.CBC(iv.encode())).encryptor()
    head = struct.pack("<I16sI", 1, iv.encode(), len(data)) + bytes(40)
    return head + enc.update(plain) + enc.finalize()


def decrypt(blob, key):
    """The picture, or ValueError for a blob that is not one."""
    if len(blob) <= HEAD or (len(blob) - HEAD) % 16:
        raise ValueError("bad length %d" % len(blob))
    version, iv, length = struct.unpack_from("<I16sI", blob)
    if version != 1 or blob[24:HEAD] != bytes(40):
        raise ValueError("bad head")
    dec = Cipher(algorithms.AES(key.encode()), modes.CBC(iv)).decryptor()
    plain = dec.update(blob[HEAD:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    data = unpadder.update(plain) + unpadder.finalize()
    if len(data) != length:
        raise ValueError("length %d, head says %d" % (len(data), length))
    return data


def main(argv):
    p = argparse.ArgumentParser(description="Encrypted pictures of object-storage uploads.")
    p.add_argument("op", choices=("encrypt", "decrypt"))
    p.add_argument("--key", required=True, help="16 characters")
    p.add_argument("--iv", help="16 characters (encrypt; default random hex)")
    args = p.parse_args(argv)
    if len(args.key) != 16 or (args.iv is not None and len(args.iv) != 16):
        p.error("key and IV have 16 characters")
    data = sys.stdin.buffer.read()
    try:
        out = encrypt(data, args.key, args.iv) if args.op == "encrypt" else decrypt(data, args.key)
    except ValueError as err:
        print("picture.py: %s" % err, file=sys.stderr)
        return 1
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

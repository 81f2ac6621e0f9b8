#!/usr/bin/python3
"""AES-128-CBC of standard input to standard output, written independently of the
device with python3-cryptography: PKCS#7 padding unless --raw (then the input must
be whole blocks).

    aescbc.py encrypt|decrypt --key HEX32 --iv HEX32 [--raw] < IN > OUT

Exit status 1 for input that is not whole blocks or, decrypting, a bad padding.
"""
import argparse
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def run(op, key, iv, data, raw):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    if op == "encrypt":
        if not raw:
            padder = padding.PKCS7(128).padder()
            data = padder.update(data) + padder.finalize()
        if len(data) % 16:
            raise ValueError("input is not whole blocks")
        enc = cipher.encryptor()
        return enc.update(data) + enc.finalize()
    if len(data) % 16:
        raise ValueError("input is not whole blocks")
    dec = cipher.decryptor()
    plain = dec.update(data) + dec.finalize()
    if raw:
        return plain
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(plain) + unpadder.finalize()


def main(argv):
    p = argparse.ArgumentParser(description="AES-128-CBC with PKCS#7 padding.")
    p.add_argument("op", choices=("encrypt", "decrypt"))
    p.add_argument("--key", required=True, help="32 hex digits")
    p.add_argument("--iv", required=True, help="32 hex digits")
    p.add_argument("--raw", action="store_true", help="no padding")
    args = p.parse_args(argv)
    key, iv = bytes.fromhex(args.key), bytes.fromhex(args.iv)
    if len(key) != 16 or len(iv) != 16:
        p.error("key and IV have 16 bytes")
    try:
        out = run(args.op, key, iv, sys.stdin.buffer.read(), args.raw)
    except ValueError as err:
        print("aescbc.py: %s" % err, file=sys.stderr)
        return 1
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

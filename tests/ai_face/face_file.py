#!/usr/bin/python3
"""Face store files read and written independently of the device: AES-128-ECB
with PKCS#7 under a 16-character key.

    face_file.py decrypt KEY < FILE > FEATURE
    face_file.py encrypt KEY < FEATURE > FILE
"""
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    op, key = sys.argv[1], sys.argv[2].encode()
    data = sys.stdin.buffer.read()
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    if op == "decrypt":
        dec = cipher.decryptor()
        unpadder = padding.PKCS7(128).unpadder()
        out = unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()
    elif op == "encrypt":
        padder = padding.PKCS7(128).padder()
        enc = cipher.encryptor()
        out = enc.update(padder.update(data) + padder.finalize()) + enc.finalize()
    else:
        sys.exit("unknown operation " + op)
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main()

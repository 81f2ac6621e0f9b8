#!/usr/bin/python3
"""Independent reader of the encrypted key/value store's files.

Usage: kv_store_reader.py [--lines] DIR [DATA_FILE_NAME]

Parses DIR/zubo_user.db (or the given file name, e.g. zubo_user.db_bak), checks the
header CRC-32, that every record's area lies in the data area without
overlapping another, and the CRC-32 of every live value, restores the key from
DIR/zubo_enckey.db, decrypts each value with AES-128-ECB and removes its PKCS#7
padding. Prints one JSON object: the header fields and the live records with their
values in hexadecimal; with --lines, one "KEY<TAB>HEX" line per live record
instead. Exits 1 when a check fails.
"""
import json
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = struct.Struct("<7I")
RECORD = struct.Struct("<I36sIIHHI")
REGION_SIZE = HEADER.size + 512 * RECORD.size
MAGIC = 0x55AA55AA


def fail(message):
    print(json.dumps({"error": message}))
    sys.exit(1)


def read_key(directory):
    with open(os.path.join(directory, "zubo_enckey.db"), "rb") as f:
        stored = f.read()
    if len(stored) != 16:
        fail("key file is not 16 bytes")
    return bytes(stored[i ^ 9] for i in range(16))


def unpad(plain):
    n = plain[-1] if plain else 0
    if not 1 <= n <= 16 or n > len(plain) or plain[-n:] != bytes([n]) * n:
        return None
    return plain[:-n]


def main():
    args = sys.argv[1:]
    lines = bool(args) and args[0] == "--lines"
    if lines:
        args = args[1:]
    if not args:
        fail("usage: kv_store_reader.py [--lines] DIR [DATA_FILE_NAME]")
    directory = args[0]
    name = args[1] if len(args) > 1 else "zubo_user.db"
    with open(os.path.join(directory, name), "rb") as f:
        data = f.read()
    if len(data) < REGION_SIZE:
        fail("file shorter than the header region")
    crc, version, wr_count, hd_size, magic, rec_max, rec_cnt = HEADER.unpack_from(data, 0)
    if magic != MAGIC or hd_size != REGION_SIZE or version != 2 or rec_cnt > rec_max or rec_max > 512:
        fail("bad header fields")
    crc_len = (56 * rec_cnt + 24) & 0xFFF8
    if zlib.crc32(data[4:4 + crc_len]) != crc:
        fail("header crc")
    areas = []
    for i in range(rec_cnt):
        valid, _, size, start, datalen, _, _ = RECORD.unpack_from(data, HEADER.size + i * RECORD.size)
        if start < REGION_SIZE or start + size > len(data) or size < datalen:
            fail("record %d outside the data area" % i)
        areas.append((start, start + size))
    areas.sort()
    for (_, end), (next_start, _) in zip(areas, areas[1:]):
        if next_start < end:
            fail("records overlap")
    decryptor_key = read_key(directory)
    records = []
    for i in range(rec_cnt):
        valid, key, size, start, datalen, _, value_crc = RECORD.unpack_from(data, HEADER.size + i * RECORD.size)
        key = key.split(b"\0", 1)[0].decode()
        entry = {"index": i, "valid": valid, "key": key, "size": size, "start": start, "datalen": datalen}
        if valid == 1:
            stored = data[start:start + datalen]
            if len(stored) != datalen or zlib.crc32(stored) != value_crc:
                fail("value crc of " + key)
            decryptor = Cipher(algorithms.AES(decryptor_key), modes.ECB()).decryptor()
            plain = unpad(decryptor.update(stored) + decryptor.finalize())
            if plain is None:
                fail("padding of " + key)
            entry["value"] = plain.hex()
        records.append(entry)
    if lines:
        for entry in records:
            if "value" in entry:
                print(entry["key"] + "\t" + entry["value"])
        return
    print(json.dumps({"version": version, "wr_count": wr_count, "mag_rec_cnt": rec_cnt, "records": records}))


if __name__ == "__main__":
    main()

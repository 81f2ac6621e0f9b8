"""Cloud (MQTT) and LAN frames as the cloud or the app sees them: pack and parse
the text frames of versions 2.1/3.1 and the binary frames of 2.2/3.2/3.3 under a
device's local key. Also a command line for captured frames:

    frames.py parse --version 2.2 --key LOCALKEY HEX          (or - for stdin)
    frames.py pack --version 3.3 --key LOCALKEY [--t T] [--seq S] [--protocol P] JSON
    frames.py batch < REQUESTS                                 (one JSON object a line)

parse prints one JSON object: "version", "plain" (the plaintext), and for binary
frames "seq", "source" and "crc" ("ok", "bad", or "unused" on the LAN), for text
frames "sign" ("ok"/"bad"). pack prints the frame in hex, then the plaintext.
Exit status 1 with a message on standard error for a frame that does not parse.

batch reads requests {"op": "parse", "version", "key", "frame": HEX} or {"op": "pack",
"version", "key", "json"[, "protocol", "seq", "t", "source"]} and answers each with
one line: {"ok": true, ...parse's members} or {"ok": true, "frame": HEX, "plain"}, or
{"ok": false, "error": TEXT}."""
import argparse
import base64
import binascii
import hashlib
import hmac
import json
import struct
import sys
import time
import zlib

from wire import aes_decrypt, aes_encrypt

TEXT_VERSIONS = ("2.1", "3.1")
BINARY_VERSIONS = ("2.2", "3.2", "3.3")


class FrameError(ValueError):
    pass


def is_mqtt(version):
    return version.startswith("2.")


def signature(version, key, b64):
    """16 hex digits: bytes 4..11 of MD5("data=" b64 "||" pv=/lpv= version "||" key)."""
    prefix = "pv=" if is_mqtt(version) else "lpv="
    text = "data=" + b64 + "||" + prefix + version + "||" + key
    return hashlib.md5(text.encode("latin-1")).hexdigest()[8:24]


def plaintext(version, data, protocol, seq, t, root=None):
    """The text encrypted for a caller's JSON text `data` (str); `root` (a dict)
    adds members to the MQTT envelope after "data"."""
    seq_member = ',"s":%d' % seq if version in TEXT_VERSIONS else ""
    if is_mqtt(version):
        extra = "".join(",%s:%s" % (json.dumps(k), json.dumps(v)) for k, v in (root or {}).items())
        return '{"protocol":%d,"t":%d,"data":%s%s%s}' % (protocol, t, data, seq_member, extra)
    close = data.rfind("}")
    if close < 0:
        raise FrameError("no } in the LAN text")
    head = data[:close]
    sep = "" if head.rstrip().endswith("{") else ","
    return head + sep + '"t":%d' % t + seq_member + "}"


def pack(version, key, data, protocol=0, seq=0, t=None, source=1, root=None):
    """The frame (bytes) and its plaintext (str)."""
    t = int(time.time()) if t is None else t
    plain = plaintext(version, data, protocol, seq, t, root)
    return pack_plain(version, key, plain, seq, source), plain


def pack_plain(version, key, plain, seq=0, source=1):
    """The frame (bytes) around a plaintext (str) taken as it is."""
    return pack_cipher(version, key, aes_encrypt(key, plain.encode("utf-8")), seq, source)


def pack_cipher(version, key, cipher, seq=0, source=1):
    """The frame (bytes) around cipher blocks taken as they are (captured ones)."""
    vtext = version[:3].encode("ascii")
    if version in TEXT_VERSIONS:
        b64 = base64.b64encode(cipher).decode("ascii")
        return vtext + signature(version, key, b64).encode("ascii") + b64.encode("ascii")
    if version not in BINARY_VERSIONS:
        raise FrameError("unknown version %s" % version)
    body = struct.pack(">II", seq, source) + cipher
    crc = (zlib.crc32(body[:len(body) % 65536]) & 0xFFFFFFFF) if is_mqtt(version) else 0
    return vtext + struct.pack(">I", crc) + body


def parse(version, key, frame):
    """A dict as printed by the command line; FrameError when it does not parse."""
    out = {"version": frame[:3].decode("latin-1")}
    if version in TEXT_VERSIONS:
        if len(frame) < 19:
            raise FrameError("text frame of %d bytes" % len(frame))
        b64 = frame[19:].split(b"\0", 1)[0].decode("latin-1")
        want = signature(version, key, b64)
        out["sign"] = "ok" if hmac.compare_digest(frame[3:19], want.encode()) else "bad"
        try:
            cipher = base64.b64decode(b64, validate=True)
        except binascii.Error as e:
            raise FrameError("bad Base64: %s" % e)
    elif version in BINARY_VERSIONS:
        if len(frame) < 15:
            raise FrameError("binary frame of %d bytes" % len(frame))
        crc, seq, source = struct.unpack(">III", frame[3:15])
        out["seq"], out["source"] = seq, source
        if is_mqtt(version):
            body = frame[7:]
            out["crc"] = "ok" if crc == zlib.crc32(body[:len(body) % 65536]) & 0xFFFFFFFF else "bad"
        else:
            out["crc"] = "unused"
        cipher = frame[15:]
    else:
        raise FrameError("unknown version %s" % version)
    try:
        out["plain"] = aes_decrypt(key, cipher).decode("utf-8")
    except ValueError as e:
        raise FrameError("does not decrypt: %s" % e)
    return out


def batch_one(req):
    try:
        if req["op"] == "parse":
            ans = parse(req["version"], req["key"], bytes.fromhex(req["frame"]))
        else:
            frame, plain = pack(req["version"], req["key"], req["json"], req.get("protocol", 0), req.get("seq", 0),
                                req.get("t"), req.get("source", 1))
            ans = {"frame": frame.hex(), "plain": plain}
    except (FrameError, ValueError, KeyError) as e:
        return {"ok": False, "error": str(e)}
    ans["ok"] = True
    return ans


def parse_flow(key, frame):
    """A media flow frame (55 AA, zero, length L, AES body, CRC-32 over 0..8+L-1) as a
    dict: "id", "posix", "step", "offset", "data" (hex), "length" (L), "crc"."""
    if len(frame) < 12 or frame[:2] != b"\x55\xaa":
        raise FrameError("not a flow frame")
    (length,) = struct.unpack(">H", frame[6:8])
    if len(frame) != length + 12:
        raise FrameError("flow frame of %d bytes, body %d" % (len(frame), length))
    (crc,) = struct.unpack(">I", frame[8 + length:])
    body = aes_decrypt(key, frame[8:8 + length])
    fid, posix, step, offset, n = struct.unpack(">HIBIH", body[:13])
    if len(body) != 13 + n:
        raise FrameError("flow body of %d bytes, data %d" % (len(body), n))
    return {"id": fid, "posix": posix, "step": step, "offset": offset, "data": body[13:].hex(),
            "length": length, "crc": "ok" if crc == zlib.crc32(frame[:8 + length]) & 0xFFFFFFFF else "bad"}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("parse")
    p.add_argument("--version", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("frame", help="hex, or - to read hex from standard input")
    k = sub.add_parser("pack")
    k.add_argument("--version", required=True)
    k.add_argument("--key", required=True)
    k.add_argument("--protocol", type=int, default=0)
    k.add_argument("--seq", type=int, default=0)
    k.add_argument("--source", type=int, default=1)
    k.add_argument("--t", type=int)
    k.add_argument("json", help="the JSON text, or - for standard input")
    sub.add_parser("batch")
    a = ap.parse_args(argv)
    if a.cmd == "batch":
        for line in sys.stdin:
            if line.strip():
                print(json.dumps(batch_one(json.loads(line))), flush=True)
        return 0
    try:
        if a.cmd == "parse":
            text = sys.stdin.read() if a.frame == "-" else a.frame
            print(json.dumps(parse(a.version, a.key, bytes.fromhex(text.strip()))))
        else:
            data = sys.stdin.read() if a.json == "-" else a.json
            frame, plain = pack(a.version, a.key, data, a.protocol, a.seq, a.t, a.source)
            print(frame.hex())
            print(plain)
    except (FrameError, ValueError) as e:
        print("frames: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

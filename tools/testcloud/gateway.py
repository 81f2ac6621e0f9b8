#!/usr/bin/python3
"""The cloud media gateway stub: the gateway end of the camera's streaming
connection, for tests and for a device run by hand.

Frames both ways: a 28-byte header of big-endian words (1, type, bytes that
follow, 16 lower-case hex characters of IV), then the frame's fields, the
AES-128-CBC ciphertext under the cloud media key, and an HMAC-SHA256 under the
first 16 characters of the device's local key over the fields (64 bytes of a
command, 68 of audio, 72 of video) and the last ciphertext block.

It checks every frame (length, IV, HMAC, padding), answers the device's
authentication (commands 0 and 2 with 1 and 3), writes each video stream as
Annex B (stream2.h264, stream4.h264, stream8.h264), the audio as audio.pcm and
one JSON line per frame into frames.jsonl in --out, and sends commands 4, 5, 6,
talk-back audio and raw bytes when told to on its control port (JSON lines,
like the test cloud's):

    {"cmd": "session", "user", "password", "session", "dev_id", "local_key", "media_key"}
    {"cmd": "auth", "mode": "ok" | "bad_signature" | "refuse" | "skip_challenge"}
    {"cmd": "command", "id": N[, "payload": {...}][, "bare": true]}
    {"cmd": "talk", "data": BASE64[, "bad_hmac": true]}
    {"cmd": "raw", "hex": HEX[, "close": true]}
    {"cmd": "slow", "stall_ms": MS}   one pause in reading
    {"cmd": "close"}
    {"cmd": "state"}    -> "connections" (ms from the first), "connected", "authed" (sessions
                           accepted), "errors", "frames" (count), "counts" by stream bit and
                           "secrets" (randoms and signatures of the last authentication)
    {"cmd": "frames", "since": N}  -> the frame log entries from N on

Run alone:

    gateway.py [--host 127.0.0.1] [--port 0] [--control 0] --out DIR [--user U]
               [--password P] [--session S] [--dev-id D] [--local-key K] [--media-key M]

Once it listens it prints "PORT gateway N" and "PORT control M"."""
import argparse
import base64
import binascii
import hashlib
import hmac
import json
import os
import secrets
import socket
import socketserver
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = 28
SIG = 32
MAX_BODY = 4172
PARTS = {0: 72, 1: 72, 3: 68, 4: 64}
STREAM_FILES = {2: "stream2.h264", 4: "stream4.h264", 8: "stream8.h264"}
HEX = set(b"0123456789abcdef")


class FrameError(ValueError):
    pass


def cbc_encrypt(key, iv, data):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padded) + enc.finalize()


def cbc_decrypt(key, iv, data):
    if not data or len(data) % 16:
        raise FrameError("ciphertext of %d bytes" % len(data))
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        raise FrameError("bad padding") from None


def frame_mac(hmac_key, frame, part, cipher):
    return hmac.new(hmac_key, frame[:part] + cipher[-16:], hashlib.sha256).digest()


def auth_sign(password, *fields):
    return hmac.new(password.encode(), ":".join(fields).encode(), hashlib.sha256).hexdigest()


class Session:
    """Keys and names of the session the cloud asked the device for."""

    def __init__(self, args):
        self.user = args.user
        self.password = args.password
        self.session = args.session
        self.dev_id = args.dev_id
        self.local_key = args.local_key
        self.media_key = args.media_key

    def hmac_key(self):
        return self.local_key.encode()[:16]

    def aes_key(self):
        return self.media_key.encode()[:16]


class Gateway:
    def __init__(self, out_dir, session):
        self.out = out_dir
        self.session = session
        self.lock = threading.Lock()
        self.conn = None
        self.conn_lock = threading.Lock()  # one writer on the connection
        self.auth_mode = "ok"
        self.connections = []
        self.errors = []
        self.frames = []
        self.authed = 0
        self.dev_random = None
        self.gw_sign = None
        self.gw_random = None
        self.dev_sign = None
        self.stall_ms = 0
        os.makedirs(out_dir, exist_ok=True)

    # ---- building frames ----

    def build(self, ftype, fields, plain, bad_hmac=False):
        iv = secrets.token_hex(8).encode()
        cipher = cbc_encrypt(self.session.aes_key(), iv, plain)
        length = len(fields) + len(cipher) + SIG
        frame = struct.pack(">III", 1, ftype, length) + iv + fields
        mac = frame_mac(self.session.hmac_key(), frame, len(frame), cipher)
        if bad_hmac:
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        return frame + cipher + mac

    def command(self, cmd_id, payload=None, bare=False):
        fields = struct.pack(">I", cmd_id) + self.session.session.encode()[:32].ljust(32, b"\0")
        if bare:
            return struct.pack(">III", 1, 4, len(fields)) + b"0" * 16 + fields
        return self.build(4, fields, json.dumps(payload if payload is not None else {}).encode())

    def talk(self, data, bad_hmac=False):
        now = int(time.time() * 1000)
        fields = struct.pack(">IIIII4sQQ", 1, 0, 16, 8000, 101, b"\0" * 4, now, now * 1000)
        return self.build(3, fields, data, bad_hmac)

    def send(self, data, close=False):
        with self.conn_lock:
            conn = self.conn
            if conn is None:
                raise ValueError("no device connected")
            conn.sendall(data)
            if close:
                conn.shutdown(socket.SHUT_RDWR)

    # ---- reading frames ----

    def error(self, text):
        with self.lock:
            self.errors.append(text)

    def serve(self, conn):
        with self.lock:
            self.connections.append(time.monotonic())
            index = len(self.connections)
            self.dev_random = self.gw_sign = self.gw_random = None
        with self.conn_lock:
            self.conn = conn
        try:
            while True:
                with self.lock:
                    stall, self.stall_ms = self.stall_ms, 0
                if stall:
                    time.sleep(stall / 1000.0)
                head = self.read(conn, HEADER)
                if head is None:
                    return
                version, ftype, length = struct.unpack(">III", head[:12])
                if version != 1 or ftype not in PARTS or length > MAX_BODY + 1024 * 1024:
                    self.error("bad header %d %d %d" % (version, ftype, length))
                    return
                body = self.read(conn, length)
                if body is None:
                    self.error("closed mid-frame")
                    return
                try:
                    self.frame(ftype, head + body, index)
                except FrameError as err:
                    self.error("type %d: %s" % (ftype, err))
        finally:
            with self.conn_lock:
                if self.conn is conn:
                    self.conn = None
            conn.close()

    @staticmethod
    def read(conn, n):
        data = b""
        while len(data) < n:
            try:
                chunk = conn.recv(n - len(data))
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data

    def open(self, frame, part):
        iv = frame[12:28]
        if len(iv) != 16 or not set(iv) <= HEX:
            raise FrameError("IV not 16 lower-case hex characters")
        if len(frame) < part + 16 + SIG:
            raise FrameError("%d bytes" % len(frame))
        cipher = frame[part:-SIG]
        if not hmac.compare_digest(frame_mac(self.session.hmac_key(), frame, part, cipher), frame[-SIG:]):
            raise FrameError("HMAC")
        return cbc_decrypt(self.session.aes_key(), iv, cipher)

    def frame(self, ftype, frame, conn_index):
        if ftype == 4:
            self.device_command(frame)
            return
        part = PARTS[ftype]
        plain = self.open(frame, part)
        if ftype == 3:
            bit, seq, bits, rate, codec, _zero, ts, pts = struct.unpack(">IIIII4sQQ", frame[28:68])
            entry = {"type": 3, "stream": bit, "seq": seq, "bits": bits, "rate": rate, "codec": codec,
                     "ts": ts, "pts": pts, "size": len(plain)}
            name = "audio.pcm"
        else:
            bit, seq, vtype, codec, width, height, fps, ts, pts = struct.unpack(">IIIIIIIQQ", frame[28:72])
            if vtype != ftype:
                raise FrameError("frame type %d in a type %d header" % (vtype, ftype))
            entry = {"type": ftype, "stream": bit, "seq": seq, "codec": codec, "width": width, "height": height,
                     "fps": fps, "ts": ts, "pts": pts, "size": len(plain)}
            name = STREAM_FILES.get(bit)
            if name is None:
                raise FrameError("stream bit %d" % bit)
        entry["conn"] = conn_index
        with self.lock:
            with open(os.path.join(self.out, name), "ab") as f:
                f.write(plain)
            self.frames.append(entry)
            with open(os.path.join(self.out, "frames.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def device_command(self, frame):
        if len(frame) < HEADER + 36:
            raise FrameError("command of %d bytes" % len(frame))
        cmd_id = struct.unpack(">I", frame[28:32])[0]
        sid = frame[32:64].rstrip(b"\0").decode("latin-1")
        if sid != self.session.session:
            raise FrameError("session id %r" % sid)
        try:
            payload = json.loads(self.open(frame, 64))
        except ValueError as err:
            raise FrameError("payload: %s" % err) from None
        if payload.get("devId") != self.session.dev_id:
            raise FrameError("devId %r" % payload.get("devId"))
        auth = str(payload.get("authorization", ""))
        with self.lock:
            mode = self.auth_mode
        if cmd_id == 0:
            if not auth.startswith("random="):
                raise FrameError("authorization %r" % auth)
            self.dev_random = auth[len("random="):]
            if len(self.dev_random) != 32 or not set(self.dev_random.encode()) <= HEX:
                raise FrameError("device random of %d characters" % len(self.dev_random))
            if mode == "skip_challenge":
                self.send(self.command(3, {"statuscode": 200}))
                return
            s = self.session
            self.gw_random = secrets.token_hex(32)
            self.gw_sign = auth_sign(s.password, s.user, s.session, s.dev_id, self.dev_random)
            sign = self.gw_sign if mode != "bad_signature" else self.gw_sign[::-1]
            self.send(self.command(1, {"authorization": "signature=%s,random=%s" % (sign, self.gw_random)}))
        elif cmd_id == 2:
            s = self.session
            want = auth_sign(s.password, s.user, s.session, s.dev_id, self.gw_sign or "", self.gw_random or "")
            self.dev_sign = want
            good = (payload.get("statuscode") == 200 and auth.startswith("signature=") and
                    hmac.compare_digest(auth[len("signature="):].encode(), want.encode()))
            if not good:
                self.error("device signature")
            ok = good and mode != "refuse"
            if ok:
                with self.lock:
                    self.authed += 1
            self.send(self.command(3, {"statuscode": 200 if ok else 401}))
        else:
            raise FrameError("device command %d" % cmd_id)

    # ---- control ----

    def control(self, msg):
        cmd = msg.get("cmd")
        if cmd == "ping":
            return {}
        if cmd == "session":
            for name in ("user", "password", "session", "dev_id", "local_key", "media_key"):
                if name in msg:
                    setattr(self.session, name, str(msg[name]))
            return {}
        if cmd == "auth":
            if msg.get("mode") not in ("ok", "bad_signature", "refuse", "skip_challenge"):
                raise ValueError("unknown auth mode")
            with self.lock:
                self.auth_mode = msg["mode"]
            return {}
        if cmd == "command":
            self.send(self.command(int(msg["id"]), msg.get("payload"), bool(msg.get("bare"))))
            return {}
        if cmd == "talk":
            self.send(self.talk(base64.b64decode(msg["data"], validate=True), bool(msg.get("bad_hmac"))))
            return {}
        if cmd == "raw":
            self.send(binascii.unhexlify(msg["hex"]), bool(msg.get("close")))
            return {}
        if cmd == "slow":
            with self.lock:
                self.stall_ms = int(msg.get("stall_ms", 0))
            return {}
        if cmd == "close":
            with self.conn_lock:
                if self.conn is not None:
                    self.conn.shutdown(socket.SHUT_RDWR)
            return {}
        if cmd == "state":
            with self.lock, self.conn_lock:
                start = self.connections[0] if self.connections else 0
                return {"connections": [round((t - start) * 1000) for t in self.connections],
                        "connected": self.conn is not None, "authed": self.authed,
                        "errors": list(self.errors), "frames": len(self.frames),
                        "secrets": [x for x in (self.dev_random, self.gw_random, self.gw_sign, self.dev_sign) if x],
                        "counts": {str(b): sum(1 for f in self.frames if f["stream"] == b) for b in (1, 2, 4, 8)}}
        if cmd == "frames":
            with self.lock:
                return {"frames": self.frames[int(msg.get("since", 0)):]}
        raise ValueError("unknown command %r" % cmd)


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            if not line.strip():
                continue
            try:
                answer = self.server.gateway.control(json.loads(line))
                answer["ok"] = True
            except (ValueError, KeyError, TypeError, OSError, binascii.Error) as err:
                answer = {"ok": False, "error": str(err)}
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()


class ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv):
    p = argparse.ArgumentParser(description="Cloud media gateway stub.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="gateway port (default: a free one)")
    p.add_argument("--control", type=int, default=0, help="control port on 127.0.0.1 (default: a free one)")
    p.add_argument("--out", required=True, help="folder of the streams and the frame log")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--session", default="")
    p.add_argument("--dev-id", default="")
    p.add_argument("--local-key", default="", help="the device's local key (its first 16 characters sign)")
    p.add_argument("--media-key", default="", help="the cloud media key (16 characters)")
    args = p.parse_args(argv)
    gateway = Gateway(args.out, Session(args))
    listener = socket.create_server((args.host, args.port), reuse_port=False)
    ctl = ControlServer(("127.0.0.1", args.control), ControlHandler)
    ctl.gateway = gateway
    sys.stdout.write("PORT gateway %d\nPORT control %d\n" % (listener.getsockname()[1], ctl.server_address[1]))
    sys.stdout.flush()
    threading.Thread(target=ctl.serve_forever, name="control", daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=gateway.serve, args=(conn,), name="device", daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The phone app's side of a camera P2P session: tools/p2pcall opens the session
as the caller (signalling through the broker the cloud uses, and/or over the
device's LAN channel with --lan-host: p2p_lan.py) and bridges its channels to
this process, which builds the login record and the commands and parses the
answers from the session protocol's tables.

    phone.py p2p --device ID (--broker H:P | --lan-host IP) --key LOCAL_KEY [--user U --pass P]
                 [--password PW] [--p2pcall PATH] [--token-json JSON | --token-file F] [--seconds S]
                 [--out STEM] login|cmd N [WORDS...]|session|live|talk WAV|playback DAY

login logs in with user "admin" and the digest of --password and the local key,
then reports whether the session stayed open: {"login": true|false}.
cmd logs in, sends command N with the payload words and prints its answer.
live, talk and playback log in and run a named command: see p2p_actions.py.
session takes requests on stdin, one JSON a line, and answers each with one line:
  {"op": "login", "user", "password", "local_key", "digest", "upper": bool, "magic",
   "unterminated": bool, "pieces": [n, ...], "gap_ms": G}  -> {"ok": true}
  {"op": "cmd", "cmd", "sub", "req", "words": [...], "magic", "payload_hex"}
  {"op": "answer", "timeout": S}   -> {"ok": true, "magic", "req", "one", "cmd",
                                       "sub", "len", "hex", "words"} / {"ok": false}
  {"op": "closed", "timeout": S}   -> {"ok": true, "closed": bool}
  {"op": "quit"}                   ends the session from the phone's side
  {"op": "media" | "talk" | "pause" | "drop" | "take", ...}  live frames, talk-back
                                   and channel data: see p2p_media.py
Before the first request it prints {"connected": true} once the session stands,
or {"connected": false, "line": the caller's last line}."""
import argparse
import hashlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

import p2p_actions
import p2p_lan
import p2p_media

MAGIC = 0x12345678
HEAD = struct.Struct("<IIIHHI")  # magic, request id, reserved, command, sub-command, length
P2PCALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "release", "bin", "p2pcall")


def login_record(user, password, local_key, digest=None, magic=MAGIC, unterminated=False, upper=False):
    """The 104-byte login record: magic, 4 unread bytes, user (32), digest text (64)."""
    if digest is None:
        digest = hashlib.md5((password + "||" + local_key).encode()).hexdigest()
    if upper:
        digest = digest.upper()
    user_field = user.encode()[:32].ljust(32, b"\0")
    pw_field = digest.encode()[:64].ljust(64, b"\0")
    if unterminated:
        user_field = user.encode().ljust(32, b"u")[:32]
    return struct.pack("<II", magic, 0) + user_field + pw_field


def command(cmd, sub, req, words, magic=MAGIC, payload=None):
    body = payload if payload is not None else b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)
    return HEAD.pack(magic, req, 0, cmd, sub, len(body)) + body


class Bridge:
    """The bridged channels of one session."""

    def __init__(self, conn):
        self.conn = conn
        self.buffers = {}
        self.closed = False

    def send(self, channel, data):
        self.conn.sendall(struct.pack("<BI", channel, len(data)) + data)

    def _pump(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.conn], [], [], max(timeout, 0))
        if not ready:
            return False
        head = self._exact(5)
        if head is None:
            return False
        channel, length = struct.unpack("<BI", head)
        data = self._exact(length) if length else b""
        if data is None:
            return False
        self.buffers[channel] = self.buffers.get(channel, b"") + data
        return True

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.conn.recv(n - len(out))
            if not chunk:
                self.closed = True
                return None
            out += chunk
        return out

    def take(self, channel, n, timeout):
        """n bytes of a channel, or None after timeout seconds."""
        end = time.monotonic() + timeout
        while len(self.buffers.get(channel, b"")) < n:
            left = end - time.monotonic()
            if left <= 0 or self.closed:
                return None
            self._pump(left)
        data = self.buffers[channel]
        self.buffers[channel] = data[n:]
        return data[:n]

    def wait_closed(self, timeout):
        end = time.monotonic() + timeout
        while not self.closed and time.monotonic() < end:
            self._pump(end - time.monotonic())
        return self.closed


def answer_ready(bridge):
    """True when channel 0 holds a whole answer (read_answer takes it without waiting)."""
    data = bridge.buffers.get(0, b"")
    return len(data) >= HEAD.size and len(data) >= HEAD.size + HEAD.unpack_from(data)[5]


def read_answer(bridge, timeout):
    head = bridge.take(0, HEAD.size, timeout)
    if head is None:
        return {"ok": False}
    magic, req, one, cmd, sub, length = HEAD.unpack(head)
    body = bridge.take(0, length, timeout) if length else b""
    if body is None:
        return {"ok": False}
    words = [struct.unpack_from("<I", body, i)[0] for i in range(0, len(body) - len(body) % 4, 4)]
    return {"ok": True, "magic": magic, "req": req, "one": one, "cmd": cmd, "sub": sub, "len": length,
            "hex": body.hex(), "words": words}


def open_session(args):
    """Starts p2pcall bridged to a local listener: (process, Bridge, last line) or
    (process or None, None, why)."""
    argv = [args.p2pcall, "--id", "phone-%d" % os.getpid(), "--connect", args.device, "--token", args.token_file,
            "--timeout", str(args.timeout_ms)]
    if args.broker:
        argv += ["--broker", args.broker, "--key", args.key]
        if args.user:
            argv += ["--user", args.user, "--pass", args.passwd]
    lan = None
    if args.lan_host:
        lan, why = p2p_lan.start(args.lan_session(args.lan_host, args.key), args.lan_host)
        if lan is None:
            return None, None, why
        argv += ["--lan", lan.address]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    argv += ["--bridge", "127.0.0.1:%d" % listener.getsockname()[1]]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    last = ""
    while True:
        line = proc.stdout.readline()
        if not line:
            break
        last = line.strip()
        if last.startswith("connect "):
            if int(last.split()[1]) < 0:
                break
            listener.settimeout(15)
            try:
                conn, _ = listener.accept()
            except OSError:
                break
            listener.close()
            bridge = Bridge(conn)
            bridge.caller_pid = proc.pid  # for requests that hold the caller (p2p_media.pause_op)
            bridge.lan = lan
            return proc, bridge, last
    listener.close()
    return proc, None, last


def handle(bridge, req, args):
    op = req.get("op")
    if op == "login":
        record = login_record(req.get("user", "admin"), req.get("password", args.password),
                              req.get("local_key", args.key), req.get("digest"), req.get("magic", MAGIC),
                              req.get("unterminated", False), req.get("upper", False))
        pieces = req.get("pieces") or [len(record)]
        at = 0
        for n in pieces:
            bridge.send(0, record[at:at + n])
            at += n
            time.sleep(req.get("gap_ms", 0) / 1000.0)
        if at < len(record) and not req.get("pieces"):
            bridge.send(0, record[at:])
        return {"ok": True}
    if op == "cmd":
        payload = bytes.fromhex(req["payload_hex"]) if "payload_hex" in req else None
        bridge.send(0, command(req["cmd"], req.get("sub", 0), req.get("req", 1), req.get("words", []),
                               req.get("magic", MAGIC), payload))
        return {"ok": True}
    if op == "answer":
        return read_answer(bridge, req.get("timeout", 10))
    if op == "closed":
        return {"ok": True, "closed": bridge.wait_closed(req.get("timeout", 10))}
    if op in p2p_media.OPS:
        return p2p_media.OPS[op](bridge, req)
    return {"ok": False, "error": "unknown op"}


def run(args, lan_session=None):
    """lan_session(host, local_key): an unconnected LAN control session (phone.Session)."""
    if not args.broker and not args.lan_host:
        print(json.dumps({"error": "--broker or --lan-host is needed"}), flush=True)
        return 2
    if args.action in p2p_actions.ACTIONS:
        try:
            p2p_actions.prepare(args)
        except (OSError, ValueError) as e:
            print(json.dumps({"error": str(e)}), flush=True)
            return 2
    args.lan_session = lan_session
    own_token_file = not args.token_file
    if own_token_file:
        # A name of its own: phones in other process namespaces may share this pid.
        fd, args.token_file = tempfile.mkstemp(prefix="phone-token-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            f.write(args.token_json)
    proc, bridge, last = open_session(args)
    try:
        if bridge is None:
            print(json.dumps({"connected": False, "line": last}), flush=True)
            return 1
        print(json.dumps({"connected": True}), flush=True)
        if args.action == "session":
            for line in sys.stdin:
                line = line.strip()
                if not line:
                    continue
                req = json.loads(line)
                if req.get("op") == "quit":
                    break
                print(json.dumps(handle(bridge, req, args)), flush=True)
            return 0
        if args.action in p2p_actions.ACTIONS:
            result = p2p_actions.run(bridge, args, handle)
            print(json.dumps(result), flush=True)
            return 1 if "error" in result else 0
        handle(bridge, {"op": "login"}, args)
        if args.action == "login":
            print(json.dumps({"login": not bridge.wait_closed(2)}), flush=True)
            return 0
        words = [int(w, 0) for w in args.words[1:]]
        handle(bridge, {"op": "cmd", "cmd": int(args.words[0], 0), "words": words}, args)
        print(json.dumps(read_answer(bridge, 10)), flush=True)
        return 0
    finally:
        if bridge is not None:
            bridge.conn.close()
        if proc is not None:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if own_token_file:
            os.unlink(args.token_file)


def seconds(text):
    """A positive number of seconds (an argparse type: a bad one is named)."""
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError("not a positive number of seconds: %r" % text)
    return value


def add_parser(sub):
    p = sub.add_parser("p2p")
    p.add_argument("--device", required=True)
    p.add_argument("--broker", default="", help="the cloud's broker (signalling over MQTT)")
    p.add_argument("--lan-host", default="", help="the device's address (signalling over its LAN channel)")
    p.add_argument("--key", required=True, help="the device's local key")
    p.add_argument("--user", default="")
    p.add_argument("--pass", dest="passwd", default="")
    p.add_argument("--password", default="", help="the device's P2P password")
    p.add_argument("--p2pcall", default=P2PCALL)
    p.add_argument("--timeout-ms", type=int, default=15000)
    token = p.add_mutually_exclusive_group()
    token.add_argument("--token-json", default="{}", help="the connect token (STUN servers, relays)")
    token.add_argument("--token-file", default="", help="a file holding the connect token (kept)")
    p.add_argument("--seconds", type=seconds, default=0, help="live: how long; playback: at most (default 10, 60)")
    p.add_argument("--out", default="", help="live/playback: the saved files' stem (default live, playback)")
    p.add_argument("action", choices=["login", "cmd", "session"] + sorted(p2p_actions.ACTIONS))
    p.add_argument("words", nargs="*")

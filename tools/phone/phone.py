#!/usr/bin/python3
"""The phone app's side of the device's LAN channel: discovery beacons (UDP 6667),
the TCP control session (6668) and AP-mode provisioning (UDP 6669).

    phone.py discover [--count N] [--timeout S]
    phone.py session --host IP [--local-key KEY]      (requests on stdin, one JSON a line)
    phone.py ap --host IP --ssid S [--passwd P] (--token T | --no-token) [--plain]
    phone.py control --host IP [--local-key KEY] --json '{"dps":{"1":true}}' [--wait S] [--reports N]
                     [--report-of ID]
    phone.py echo-server [--port P]                   (TCP echo of whole lines, for timing)
    phone.py airkiss --host IP [--timeout S]          (the app's side after an AirKiss provisioning)
    phone.py p2p --device ID (--broker H:P | --lan-host IP) --key K ... login|cmd N [WORDS]|session|live|talk WAV|playback DAY
                                                      (a camera P2P session: p2p_phone.py)

discover prints each beacon as one JSON line: the decrypted description plus
"from" (sender address) and "at" (the kernel's arrival time, seconds since the epoch).

session answers each request with one JSON line; every request may name a
connection "conn" (default "a"):
  {"op": "connect"}                         -> {"ok": true} / {"ok": false, "error"}
  {"op": "close"}
  {"op": "key", "local": KEY}               payloads under the local key from now on
  {"op": "key", "preact": true}             ... under the pre-activation key
  {"op": "build", "type", "seq", FRAME}     -> {"ok": true, "hex"} (not sent)
  {"op": "send", "type", "seq", FRAME, "chunks": [n, ...], "gap_ms": G}
  {"op": "raw", "hex": H, "chunks": [n, ...], "gap_ms": G}
  {"op": "recv", "timeout": S}              -> one device frame: {"ok": true, "seq", "type",
                                               "rc", "crc_ok", "len", "text" (decrypted),
                                               "plain" (DP report plaintext)}
  {"op": "closed", "timeout": S}            -> {"ok": true, "closed": bool}
  {"op": "cmd_rtt", "count": C, "dp": ID}   -> times C DP commands (type 7, a distinct string
                                               value each) to the DP report (type 8) that follows:
                                               {"ok": true, "ms": [...], "size": command frame bytes}
  {"op": "echo", "port": P, "size": N, "count": C} -> round trips of N-byte lines to an echo
                                               server on the device's address (ms)
  {"op": "reflect", "from": CONN, "count": N, "type": T, "timeout": S}
                                            -> sends the payload of each of the next N DP
                                               reports (type 8) received on "from" back
                                               unchanged as a type-T frame on "conn":
                                               {"ok": true, "sent": N}
  {"op": "capture", "of": T, "timeout": S}  -> the payload of the next type-T frame received,
                                               framed by the LAN codec as it is (its cipher
                                               blocks untouched), as a DP command would carry it:
                                               {"ok": true, "hex"} (send it with "plainhex")
  {"op": "hold", "count": N, "seconds": S, "gap_ms": G}
                                            -> N connections of their own that never send a
                                               frame, each connecting again G ms after the
                                               device closes it (a refusal too), for S seconds:
                                               {"ok": true, "connects": C}
FRAME is one of "json" (an object, encrypted under the command key), "cmd" (an
object framed by the LAN codec under the local key, "t" appended; "t" may be
given), "cmdtext" (the plaintext itself framed by the LAN codec, nothing
appended), "text" (a string, encrypted), "plainhex" (payload bytes as they go);
"crc": "bad" spoils the CRC, "suffix": "bad" the suffix, "L" overrides L.

ap sends one datagram (type 20 under the AP key, type 1 plain with --plain).
discover exits 1 (saying so on stderr) when fewer than N beacons came within S seconds.

control discovers nothing: it connects, sends one DP command and prints the
answer and the DP reports that follow within --wait seconds (one by default),
stopping early once the answer and --reports N reports came; it exits 1 when one
of them does not decrypt (a wrong or missing local key, said in words). With
--report-of ID it stops once the answer and a report carrying DP ID came, and
when none came within --wait it says the device did not take the command and
exits 1.

airkiss waits for the device's finish notice (one byte to UDP 10000) and prints
{"notice": BYTE, "from": IP}, then sends the start message to the device's UDP
12476 every half second until the discovery packet arrives on UDP 12476 and prints
{"deviceType", "deviceId", "length_ok", "from"} ({"error"} on a time-out).

The three key constants default to the build's defaults; --disc-const,
--preact-const and --ap-const change them."""
import argparse
import hashlib
import json
import os
import select
import socket
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testcloud"))
import frames  # noqa: E402
import p2p_phone  # noqa: E402
from wire import aes_decrypt, aes_encrypt  # noqa: E402

PREFIX = b"\x00\x00\x55\xaa"
SUFFIX = b"\x00\x00\xaa\x55"
BEACON_PORT = 6667
SERVER_PORT = 6668
AP_PORT = 6669
# Linux SO_TIMESTAMP (struct timeval), which the socket module does not name.
SO_TIMESTAMP = getattr(socket, "SO_TIMESTAMP", 29)
LAN_VERSION = "3.3"
AK_NOTICE_PORT = 10000
AK_DISC_PORT = 12476
LAN_COMMAND_TYPE = 7  # a DP command, and the unit's answer to it
LAN_REPORT_TYPE = 8  # a DP report pushed by the unit
AK_MAGIC = b"\xfd\x01\xfe\xfc"

DEFAULT_CONSTS = {
    "disc": "r4Vq8ZmT1kXe7bNc",
    "preact": "Hs3dW9pLf2QaJ6uy",
    "ap": "tB5nK0gRz8MvE1xo",
}


def md5_key(text):
    """A LAN key from its constant: the 16 MD5 bytes, as the latin-1 text wire.py takes."""
    return hashlib.md5(text.encode("latin-1")).digest().decode("latin-1")


def app_frame(seq, ftype, payload, crc="ok", suffix="ok", length=None):
    """A frame as the app sends it: no return code, payload from offset 16."""
    l_field = len(payload) + 8 if length is None else length
    head = PREFIX + struct.pack(">III", seq, ftype, l_field) + payload
    crc_value = zlib.crc32(head) & 0xFFFFFFFF
    if crc == "bad":
        crc_value ^= 0xFFFFFFFF
    return head + struct.pack(">I", crc_value) + (SUFFIX if suffix == "ok" else b"\x00\x00\xbb\x66")


def read_device_frame(buf):
    """(frame dict, rest) for the first device frame in buf, or (None, buf)."""
    start = buf.find(PREFIX)
    if start < 0:
        return None, buf[-3:]
    buf = buf[start:]
    if len(buf) < 16:
        return None, buf
    seq, ftype, l_field = struct.unpack(">III", buf[4:16])
    if l_field < 12:
        return {"bad": "L %d" % l_field}, buf[1:]
    total = l_field + 16
    if len(buf) < total:
        return None, buf
    rc = struct.unpack(">I", buf[16:20])[0]
    payload = buf[20:8 + l_field]
    crc = struct.unpack(">I", buf[8 + l_field:12 + l_field])[0]
    frame = {"seq": seq, "type": ftype, "rc": rc, "payload": payload,
             "crc_ok": crc == zlib.crc32(buf[:8 + l_field]) & 0xFFFFFFFF,
             "suffix_ok": buf[12 + l_field:16 + l_field] == SUFFIX}
    return frame, buf[total:]


class Session:
    """The app's TCP connections to one device."""

    def __init__(self, host, port, consts, local_key):
        self.host = host
        self.port = port
        self.preact = md5_key(consts["preact"])
        self.local_key = local_key
        self.use_local = False
        self.conns = {}
        self.bufs = {}

    def cmd_key(self):
        return self.local_key if self.use_local else self.preact

    def payload(self, req):
        if "json" in req:
            return aes_encrypt(self.cmd_key(), json.dumps(req["json"], separators=(",", ":")).encode())
        if "text" in req:
            return aes_encrypt(self.cmd_key(), req["text"].encode())
        if "cmd" in req:
            if not self.local_key:
                raise ValueError("no local key given (--local-key): DP commands go under the device's local key")
            data = json.dumps(req["cmd"], separators=(",", ":"))
            frame, _ = frames.pack(LAN_VERSION, self.local_key, data, seq=req.get("seq", 0), t=req.get("t"))
            return frame
        if "cmdtext" in req:
            return frames.pack_plain(LAN_VERSION, self.local_key, req["cmdtext"], seq=req.get("seq", 0))
        return bytes.fromhex(req.get("plainhex", ""))

    def build(self, req):
        return app_frame(req.get("seq", 0), req["type"], self.payload(req), req.get("crc", "ok"),
                         req.get("suffix", "ok"), req.get("L"))

    def send_bytes(self, conn, data, chunks, gap_ms):
        sock = self.conns[conn]
        if not chunks:
            sock.sendall(data)
            return
        pos = 0
        for n in chunks:
            sock.sendall(data[pos:pos + n])
            pos += n
            time.sleep(gap_ms / 1000.0)
        if pos < len(data):
            sock.sendall(data[pos:])

    def recv_frame(self, conn, timeout):
        """The next device frame as read (dict), or an error reply."""
        sock = self.conns[conn]
        end = time.time() + timeout
        while True:
            frame, rest = read_device_frame(self.bufs[conn])
            self.bufs[conn] = rest
            if frame is not None:
                return frame
            left = end - time.time()
            if left <= 0:
                return {"ok": False, "error": "timeout"}
            ready, _, _ = select.select([sock], [], [], left)
            if ready:
                data = sock.recv(65536)
                if not data:
                    return {"ok": False, "error": "closed"}
                self.bufs[conn] += data

    def recv(self, conn, timeout):
        frame = self.recv_frame(conn, timeout)
        return frame if frame.get("ok") is False else self.describe(frame)

    def describe(self, frame):
        if "bad" in frame:
            return {"ok": False, "error": frame["bad"]}
        out = {"ok": True, "seq": frame["seq"], "type": frame["type"], "rc": frame["rc"],
               "crc_ok": frame["crc_ok"], "suffix_ok": frame["suffix_ok"], "len": len(frame["payload"])}
        payload = frame["payload"]
        if not payload:
            return out
        try:
            if frame["type"] == LAN_REPORT_TYPE:
                out["plain"] = frames.parse(LAN_VERSION, self.local_key, payload)["plain"]
            else:
                # Under a wrong key about one frame in 256 still ends in valid padding:
                # what it decrypts to is no UTF-8 text.
                out["text"] = aes_decrypt(self.cmd_key(), payload).decode("utf-8")
        except ValueError as err:  # FrameError and UnicodeDecodeError among them
            out["error"] = self.key_error(frame["type"], err)
        return out

    def key_error(self, ftype, err):
        """Why a device frame did not decrypt, in words."""
        if ftype == LAN_REPORT_TYPE or self.use_local:
            why = "a wrong local key?" if self.local_key else "no local key given (--local-key)"
            return "the device's frame (type %d) does not decrypt under the local key: %s (%s)" % (ftype, why, err)
        return ("the device's frame (type %d) does not decrypt under the pre-activation key: an activated "
                "device needs its local key (--local-key) (%s)" % (ftype, err))

    def cmd_rtt(self, conn, count, dp):
        times = []
        size = 0
        for i in range(count):
            data = self.build({"type": 7, "seq": i + 1, "cmd": {"dps": {str(dp): "v%06d" % i}}})
            size = len(data)
            start = time.perf_counter()
            self.conns[conn].sendall(data)
            while True:
                frame = self.recv_frame(conn, 5)
                if frame.get("ok") is False or "bad" in frame:
                    return {"ok": False, "error": frame.get("error", frame.get("bad"))}
                if frame["type"] == LAN_REPORT_TYPE:
                    break
            times.append((time.perf_counter() - start) * 1000.0)
            # Checked outside the timed part: the report carries this command's value.
            if ("v%06d" % i) not in self.describe(frame).get("plain", ""):
                return {"ok": False, "error": "report %d lacks its value" % i}
        return {"ok": True, "ms": times, "size": size}

    def reflect(self, conn, source, count, ftype, timeout):
        end = time.time() + timeout
        sent = 0
        while sent < count:
            frame = self.recv_frame(source, max(0.0, end - time.time()))
            if frame.get("ok") is False or "bad" in frame:
                return {"ok": False, "error": frame.get("error", frame.get("bad")), "sent": sent}
            if frame["type"] == LAN_REPORT_TYPE:
                self.conns[conn].sendall(app_frame(sent + 1, ftype, frame["payload"]))
                sent += 1
        return {"ok": True, "sent": sent}

    def capture(self, conn, ftype, timeout):
        end = time.time() + timeout
        while True:
            frame = self.recv_frame(conn, max(0.0, end - time.time()))
            if frame.get("ok") is False or "bad" in frame:
                return {"ok": False, "error": frame.get("error", frame.get("bad"))}
            if frame["type"] == ftype:
                return {"ok": True, "hex": frames.pack_cipher(LAN_VERSION, self.local_key, frame["payload"]).hex()}

    def hold(self, count, seconds, gap_ms):
        end = time.time() + seconds
        socks = [None] * count
        due = [0.0] * count  # when a closed place connects again
        connects = 0
        try:
            while time.time() < end:
                for i in range(count):
                    if socks[i] is None and time.time() >= due[i]:
                        socks[i] = socket.create_connection((self.host, self.port), timeout=5)
                        connects += 1
                live = [s for s in socks if s is not None]
                ready, _, _ = select.select(live, [], [], min(gap_ms / 1000.0, max(0.0, end - time.time())))
                for sock in ready:
                    try:
                        data = sock.recv(65536)
                    except ConnectionResetError:
                        data = b""
                    if not data:
                        i = socks.index(sock)
                        sock.close()
                        socks[i] = None
                        due[i] = time.time() + gap_ms / 1000.0
        finally:
            for sock in socks:
                if sock is not None:
                    sock.close()
        return {"ok": True, "connects": connects}

    def closed(self, conn, timeout):
        sock = self.conns[conn]
        end = time.time() + timeout
        while time.time() < end:
            ready, _, _ = select.select([sock], [], [], max(0.0, end - time.time()))
            if not ready:
                continue
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                return True
            if not data:
                return True
            self.bufs[conn] += data
        return False

    def handle(self, req):
        op = req.get("op")
        conn = req.get("conn", "a")
        try:
            if op == "connect":
                sock = socket.create_connection((self.host, req.get("port", self.port)), timeout=5)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.settimeout(None)
                self.conns[conn] = sock
                self.bufs[conn] = b""
                return {"ok": True}
            if op == "close":
                sock = self.conns.pop(conn, None)
                if sock is not None:
                    if req.get("reset"):
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                return {"ok": True}
            if op == "key":
                if req.get("local"):
                    self.local_key = req["local"]
                self.use_local = not req.get("preact", False)
                return {"ok": True}
            if op == "build":
                return {"ok": True, "hex": self.build(req).hex()}
            if op == "send":
                self.send_bytes(conn, self.build(req), req.get("chunks"), req.get("gap_ms", 0))
                return {"ok": True}
            if op == "raw":
                self.send_bytes(conn, bytes.fromhex(req["hex"]), req.get("chunks"), req.get("gap_ms", 0))
                return {"ok": True}
            if op == "recv":
                return self.recv(conn, req.get("timeout", 5))
            if op == "closed":
                return {"ok": True, "closed": self.closed(conn, req.get("timeout", 5))}
            if op == "cmd_rtt":
                return self.cmd_rtt(conn, req["count"], req.get("dp", 199))
            if op == "reflect":
                return self.reflect(conn, req["from"], req["count"], req.get("type", 7), req.get("timeout", 10))
            if op == "capture":
                return self.capture(conn, req["of"], req.get("timeout", 5))
            if op == "hold":
                return self.hold(req["count"], req["seconds"], req.get("gap_ms", 10))
            if op == "echo":
                return echo_round_trips(self.host, req["port"], req["size"], req["count"])
            return {"ok": False, "error": "unknown op %r" % op}
        except (OSError, KeyError, ValueError, frames.FrameError) as err:
            return {"ok": False, "error": "%s: %s" % (type(err).__name__, err)}


def echo_round_trips(host, port, size, count):
    """Times count round trips of size-byte lines through an echo server (ms)."""
    sock = socket.create_connection((host, port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    line = b"x" * (size - 1) + b"\n"
    times = []
    for _ in range(count):
        start = time.perf_counter()
        sock.sendall(line)
        got = b""
        while len(got) < len(line):
            data = sock.recv(65536)
            if not data:
                return {"ok": False, "error": "closed"}
            got += data
        times.append((time.perf_counter() - start) * 1000.0)
    sock.close()
    return {"ok": True, "ms": times}


def run_session(args, consts):
    session = Session(args.host, args.port, consts, args.local_key)
    session.use_local = bool(args.local_key)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
        except ValueError as err:
            reply = {"ok": False, "error": "bad request: %s" % err}
        else:
            reply = session.handle(req)
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


def run_discover(args, consts):
    key = md5_key(consts["disc"])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Arrival times from the kernel, so a slow reader does not bunch them.
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
    sock.bind(("", args.port))
    print(json.dumps({"listening": args.port}), flush=True)
    end = time.time() + args.timeout
    seen = 0
    while seen < args.count and time.time() < end:
        ready, _, _ = select.select([sock], [], [], max(0.0, end - time.time()))
        if not ready:
            continue
        data, ancdata, _, peer = sock.recvmsg(2048, socket.CMSG_SPACE(16))
        at = time.time()
        for level, kind, value in ancdata:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP and len(value) >= 16:
                sec, usec = struct.unpack("qq", value[:16])
                at = sec + usec / 1e6
        frame, _ = read_device_frame(data)
        out = {"from": peer[0], "at": at}
        if frame is None or "bad" in frame or frame["type"] != 19:
            out["error"] = "not a beacon"
        else:
            out["crc_ok"] = frame["crc_ok"]
            try:
                out.update(json.loads(aes_decrypt(key, frame["payload"]).decode()))
            except ValueError as err:
                out["error"] = str(err)
        print(json.dumps(out), flush=True)
        seen += 1
    if seen < args.count:
        print("discover: %d of %d beacons within %g s on UDP %d" % (seen, args.count, args.timeout, args.port),
              file=sys.stderr, flush=True)
        return 1
    return 0


def run_ap(args, consts):
    body = {"ssid": args.ssid}
    if not args.no_token:
        body["token"] = args.token
    if args.passwd is not None:
        body["passwd"] = args.passwd
    text = json.dumps(body).encode()
    if args.plain:
        data = app_frame(0, 1, text)
    else:
        data = app_frame(0, 20, aes_encrypt(md5_key(consts["ap"]), text))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.sendto(data, (args.host, args.port))
    print(json.dumps({"ok": True, "sent": len(data)}), flush=True)
    return 0


def run_control(args, consts):
    session = Session(args.host, args.port, consts, args.local_key)
    session.use_local = bool(args.local_key)
    steps = [{"op": "connect"}, {"op": "send", "type": LAN_COMMAND_TYPE, "seq": 1, "cmd": json.loads(args.json)}]
    for req in steps:
        reply = session.handle(req)
        if not reply["ok"]:
            print(json.dumps(reply), flush=True)
            return 1
    end = time.time() + args.wait
    status = 0
    reports = 0
    answered = False
    reported = False  # a report carried the DP of --report-of

    def enough():
        if args.report_of is not None:
            return reported
        return args.reports > 0 and reports >= args.reports

    # The answer and a report may cross on the way: both count before stopping early.
    while time.time() < end and not (answered and enough()):
        reply = session.recv("a", max(0.0, end - time.time()))
        if not reply["ok"]:
            break
        print(json.dumps(reply), flush=True)
        status = 1 if "error" in reply else status
        if reply.get("type") == LAN_REPORT_TYPE:
            reports += 1
            reported = reported or str(args.report_of) in report_dps(reply)
        answered = answered or reply.get("type") == LAN_COMMAND_TYPE
    if args.report_of is not None and not reported:
        print(json.dumps({"error": "no report of DP %d within %g s: the device did not take the command" % (
            args.report_of, args.wait)}), flush=True)
        return 1
    return status


def report_dps(reply):
    """The DPs a decrypted DP report carries ({} for none or another frame)."""
    try:
        dps = json.loads(reply.get("plain") or "{}").get("dps")
    except (ValueError, AttributeError):
        return {}
    return dps if isinstance(dps, dict) else {}


def run_echo_server(args):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("", args.port))
    srv.listen(4)
    print(json.dumps({"listening": srv.getsockname()[1]}), flush=True)
    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        conn.close()


def ak_discovery(data):
    """The AirKiss discovery packet: a 16-byte header whose length field is the
    whole packet, then the device-information JSON; None when it is not one."""
    if len(data) < 16 or data[:4] != AK_MAGIC or data[12:16] != b"\x00\x00\x10\x02":
        return None
    try:
        info = json.loads(data[16:].decode())["deviceInfo"]
    except (ValueError, KeyError, TypeError):
        return None
    return {"deviceType": info.get("deviceType"), "deviceId": info.get("deviceId"),
            "length_ok": struct.unpack(">H", data[10:12])[0] == len(data)}


def run_airkiss(args):
    end = time.time() + args.timeout
    notice = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    notice.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    notice.bind(("", AK_NOTICE_PORT))
    disc = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    disc.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    disc.bind(("", AK_DISC_PORT))
    print(json.dumps({"listening": AK_NOTICE_PORT}), flush=True)
    while True:
        ready, _, _ = select.select([notice], [], [], max(0.0, end - time.time()))
        if not ready:
            print(json.dumps({"error": "no finish notice"}), flush=True)
            return 1
        data, peer = notice.recvfrom(2048)
        if len(data) == 1:
            print(json.dumps({"notice": data[0], "from": peer[0]}), flush=True)
            break
    # The app's start message: the magic, then command 1 at bytes 12..15.
    start = AK_MAGIC + b"\x00\x10\x00\x01\x00\x00\x00\x10" + b"\x00\x00\x00\x01"
    next_start = 0.0
    while time.time() < end:
        if time.time() >= next_start:
            disc.sendto(start, (args.host, AK_DISC_PORT))
            next_start = time.time() + 0.5
        ready, _, _ = select.select([disc], [], [], max(0.0, min(next_start, end) - time.time()))
        if not ready:
            continue
        data, peer = disc.recvfrom(4096)
        found = ak_discovery(data)
        if found is not None:
            found["from"] = peer[0]
            print(json.dumps(found), flush=True)
            return 0
    print(json.dumps({"error": "no discovery packet"}), flush=True)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--disc-const", default=DEFAULT_CONSTS["disc"])
    parser.add_argument("--preact-const", default=DEFAULT_CONSTS["preact"])
    parser.add_argument("--ap-const", default=DEFAULT_CONSTS["ap"])
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("discover")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--timeout", type=float, default=15.0)
    p.add_argument("--port", type=int, default=BEACON_PORT)
    for name in ("session", "control"):
        p = sub.add_parser(name)
        p.add_argument("--host", required=True)
        p.add_argument("--port", type=int, default=SERVER_PORT)
        p.add_argument("--local-key", default="")
        if name == "control":
            p.add_argument("--json", required=True)
            p.add_argument("--wait", type=float, default=1.0)
            p.add_argument("--reports", type=int, default=0)
            p.add_argument("--report-of", type=int, help="wait for a report of this DP; exit 1 without one")
    p = sub.add_parser("ap")
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=AP_PORT)
    p.add_argument("--ssid", required=True)
    p.add_argument("--passwd")
    p.add_argument("--token", default="")
    p.add_argument("--no-token", action="store_true", help="leave the token out (a refused datagram)")
    p.add_argument("--plain", action="store_true")
    p = sub.add_parser("echo-server")
    p.add_argument("--port", type=int, default=0)
    p = sub.add_parser("airkiss")
    p.add_argument("--host", required=True)
    p.add_argument("--timeout", type=float, default=15.0)
    p2p_phone.add_parser(sub)
    args = parser.parse_args()
    consts = {"disc": args.disc_const, "preact": args.preact_const, "ap": args.ap_const}
    if args.cmd == "discover":
        return run_discover(args, consts)
    if args.cmd == "session":
        return run_session(args, consts)
    if args.cmd == "ap":
        return run_ap(args, consts)
    if args.cmd == "control":
        return run_control(args, consts)
    if args.cmd == "airkiss":
        return run_airkiss(args)
    if args.cmd == "p2p":
        return p2p_phone.run(args, lambda host, key: Session(host, SERVER_PORT, consts, key))
    return run_echo_server(args)


if __name__ == "__main__":
    sys.exit(main())

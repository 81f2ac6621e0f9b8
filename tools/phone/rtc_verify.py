#!/usr/bin/python3
"""Independent checker of a P2P call, written from the wire formats alone: the
signalling messages on the cloud broker and the session datagrams on a link.

    rtc_verify.py watch --port P [--host H] [--user U --password W] --key LOCALKEY --device DEV
        subscribes the device's command and report topics, prints "READY" once
        subscribed, then one JSON line per message until stopped (SIGTERM):
        {"topic", "dir" ("in" to the device / "out" from it), "type", "from", "to",
         "sessionid", "path", "bytes", "errors": [...]} (a "disconnect" also with its
        "close_reason")
        A message with an empty "errors" list is well formed; the checks span
        messages too (an answer repeats its offer's mid and AES key).

    rtc_verify.py signals --device DEV
        the same checks on signalling read from standard input, one "DIR JSON" line
        each (DIR "in" or "out"), printing one line per message as watch does.

    rtc_verify.py capture --iface IF [--skip-port N ...] [--address IP ...] --out FILE
        records the payload of every UDP datagram seen on IF (only those to or from
        the given addresses), STUN messages and the given ports left out, as lines "SRC>DST HEX" until stopped (SIGTERM);
        prints "READY" first.

    rtc_verify.py datagrams --key AESKEY (--file FILE | HEX ...) [--channels N]
        verifies session datagrams (hex, one per line in FILE, each optionally
        after its flow "SRC>DST " as capture writes them): the HMAC-SHA1 tag
        under the session key, each KCP segment header, and for data segments the
        IV + AES-128-CBC piece with its PKCS#7 padding. Prints one JSON line per
        datagram {"bytes", "tag", "segments": [{"conv", "cmd", "frg", "sn", "len",
        "plain"}], "errors"} and a summary {"summary": {"datagrams", "bad",
        "pieces", "iv_repeats", "flows": {FLOW: {CH: {"bytes", "sha256", "pieces",
        "sizes", "gaps"}}}}}: per flow ("" without one) each channel's plaintext in
        sequence order, every sequence number once; CH is the conversation number or
        "control". Exit status 1 when any datagram is bad.

Only the Debian python3 packages python3-cryptography and python3-paho-mqtt.
"""
import argparse
import contextlib
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testcloud"))
import frames  # noqa: E402  (the cloud's frame codec)

# ---- signalling ----------------------------------------------------------

P2P_PROTOCOL = 302
HEADER_ORDER = ("from", "to", "sub_dev_id", "sessionid", "moto_id", "type", "trace_id", "path")
HEADER_REQUIRED = ("from", "to", "sessionid", "type")
TYPES = ("offer", "answer", "candidate", "disconnect", "report")
PATHS = ("mqtt", "lan", "http", "relay")
TOKEN_TYPES = {"token": list, "udp_token": dict, "tcp_token": dict}
OFFER_MEMBERS = {"sdp": str, "mode": str, "auth": str, "stream_type": (int, float), **TOKEN_TYPES}
CANDIDATE_RE = re.compile(r"a=candidate:\d+ 1 UDP \d+ [0-9A-Fa-f.:]+ \d{1,5} typ (host|srflx|relay)\r\n")
CONTROL_CONV = 0x010000F3


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def sdp_lines(sdp, errors):
    if not sdp.endswith("\r\n"):
        errors.append("sdp does not end with CRLF")
    lines = sdp.split("\r\n")
    if lines[-1] == "":
        lines.pop()
    if any("\n" in line or "\r" in line for line in lines):
        errors.append("sdp line ends other than CRLF")
    if not lines or lines[0] != "v=0":
        errors.append("sdp does not start with v=0")
    return lines


def check_kcp_sdp(kind, sdp, errors):
    """The application section of a KCP offer or answer; its facts for the later checks."""
    lines = sdp_lines(sdp, errors)
    facts = {}
    for line in lines:
        for key in ("a=ice-ufrag:", "a=ice-pwd:", "a=aes-key:", "a=mid:"):
            if line.startswith(key):
                facts[key[2:-1]] = line[len(key):]
    m = [line for line in lines if line.startswith("m=")]
    if m != ["m=application 9 zubo 6001"]:
        errors.append("application m-line %r" % m)
    if len(facts.get("ice-ufrag", "")) < 4:
        errors.append("ice-ufrag shorter than 4")
    if len(facts.get("ice-pwd", "")) < 22:
        errors.append("ice-pwd shorter than 22")
    if not re.fullmatch(r"[0-9A-Fa-f]{32}", facts.get("aes-key", "")):
        errors.append("aes-key is not 32 hex digits")
    rtpmap = [line for line in lines if line.startswith("a=rtpmap:")]
    want = re.compile(r"a=rtpmap:6001 AES/KCP (\d+)")
    if len(rtpmap) != 1 or not want.fullmatch(rtpmap[0]):
        errors.append("rtpmap %r" % rtpmap)
    elif kind == "answer" and rtpmap[0] != "a=rtpmap:6001 AES/KCP 3":
        errors.append("answer rtpmap %r" % rtpmap[0])
    return facts


class SignalChecker:
    """Checks one signalling message at a time; remembers offers by session."""

    def __init__(self, device):
        self.device = device
        self.offers = {}  # (caller, sessionid) -> facts of the offer's SDP

    def check(self, direction, data):
        errors = []
        out = {"type": None, "from": None, "to": None, "sessionid": None, "path": None, "errors": errors}
        if not isinstance(data, dict) or list(data.keys()) != ["header", "msg"]:
            errors.append("members %r, not header and msg" % (list(data.keys()) if isinstance(data, dict) else data))
            return out
        header, msg = data["header"], data["msg"]
        if not isinstance(header, dict) or not isinstance(msg, dict):
            errors.append("header or msg not an object")
            return out
        for key in header:
            if key not in HEADER_ORDER:
                errors.append("unknown header member %s" % key)
            elif not isinstance(header[key], str):
                errors.append("header %s is not a string" % key)
        for key in HEADER_REQUIRED:
            if key not in header:
                errors.append("header without %s" % key)
        order = [k for k in header if k in HEADER_ORDER]
        if order != sorted(order, key=HEADER_ORDER.index):
            errors.append("header order %r" % order)
        for key in ("type", "from", "to", "sessionid", "path"):
            out[key] = header.get(key)
        if header.get("type") == "disconnect":
            out["close_reason"] = msg.get("close_reason")
        if header.get("path") not in PATHS:
            errors.append("path %r" % header.get("path"))
        elif header["path"] != "mqtt":
            errors.append("path %s on the broker" % header["path"])
        if direction == "out" and header.get("from") != self.device:
            errors.append("report topic message not from the device")
        if direction == "in" and header.get("to") != self.device:
            errors.append("command topic message not to the device")
        kind = header.get("type")
        if kind not in TYPES:
            errors.append("type %r" % kind)
            return out
        getattr(self, "msg_" + kind)(header, msg, errors)
        return out

    def members(self, msg, allowed, errors):
        for key, value in msg.items():
            if key not in allowed:
                errors.append("unknown msg member %s" % key)
            elif not isinstance(value, allowed[key]) or isinstance(value, bool):
                errors.append("msg %s of the wrong type" % key)

    def msg_offer(self, header, msg, errors):
        self.members(msg, OFFER_MEMBERS, errors)
        if not isinstance(msg.get("sdp"), str):
            errors.append("offer without sdp")
            return
        if not any(k in msg for k in TOKEN_TYPES):
            errors.append("offer without any token")
        if msg.get("mode") == "webrtc":
            sdp_lines(msg["sdp"], errors)
            return
        self.offers[(header.get("from"), header.get("sessionid"))] = check_kcp_sdp("offer", msg["sdp"], errors)

    def msg_answer(self, header, msg, errors):
        self.members(msg, dict(sdp=str, **TOKEN_TYPES), errors)
        if not isinstance(msg.get("sdp"), str):
            errors.append("answer without sdp")
            return
        if "m=application" not in msg["sdp"]:
            sdp_lines(msg["sdp"], errors)
            return
        facts = check_kcp_sdp("answer", msg["sdp"], errors)
        offer = self.offers.get((header.get("to"), header.get("sessionid")))
        if offer is None:
            errors.append("answer without an offer seen")
            return
        for key in ("aes-key", "mid"):
            if facts.get(key) != offer.get(key):
                errors.append("answer %s differs from the offer's" % key)

    def msg_candidate(self, header, msg, errors):
        self.members(msg, {"candidate": str}, errors)
        line = msg.get("candidate")
        if not isinstance(line, str):
            errors.append("candidate without a line")
        elif line and not CANDIDATE_RE.fullmatch(line):
            errors.append("candidate line %r" % line)

    def msg_disconnect(self, header, msg, errors):
        if sorted(msg) != ["close_reason", "close_reason_local"]:
            errors.append("disconnect members %r" % sorted(msg))
        for key in ("close_reason", "close_reason_local"):
            if not is_number(msg.get(key)):
                errors.append("%s not a number" % key)

    def msg_report(self, header, msg, errors):
        if msg.get("type") != "zubo_sdk_webrtc" or not isinstance(msg.get("info"), dict):
            errors.append("report without its type and info")


def check_frame(checker, version, key, topic, payload):
    """One broker message as the line printed for it."""
    direction = "out" if topic.startswith("smart/device/out/") else "in"
    line = {"topic": topic, "dir": direction, "bytes": len(payload)}
    try:
        frame = frames.parse(version, key, payload)
    except frames.FrameError as e:
        line.update(type=None, errors=["frame: %s" % e])
        return line
    errors = []
    if frame.get("crc") == "bad":
        errors.append("frame CRC")
    try:
        envelope = json.loads(frame["plain"])
    except ValueError:
        line.update(type=None, errors=errors + ["envelope is not JSON"])
        return line
    if not isinstance(envelope, dict) or envelope.get("protocol") != P2P_PROTOCOL or "data" not in envelope:
        line.update(type=None, errors=errors + ["not a protocol-%d envelope" % P2P_PROTOCOL])
        return line
    if not isinstance(envelope.get("t"), int):
        errors.append("envelope without its time")
    result = checker.check(direction, envelope["data"])
    result["errors"] = errors + result["errors"]
    line.update(result)
    return line


def watch(a):
    import paho.mqtt.client as mqtt

    checker = SignalChecker(a.device)
    topics = ["smart/device/in/" + a.device, "smart/device/out/" + a.device]
    c = mqtt.Client(client_id="rtc-verify-%d" % os.getpid(), protocol=mqtt.MQTTv311)
    if a.user:
        c.username_pw_set(a.user, a.password)

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            print("REFUSED %d" % rc, flush=True)
            os._exit(1)
        client.subscribe([(t, 0) for t in topics])

    def on_subscribe(client, userdata, mid, granted):
        print("READY", flush=True)

    def on_message(client, userdata, msg):
        print(json.dumps(check_frame(checker, a.version, a.key, msg.topic, msg.payload)), flush=True)

    c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
    signal.signal(signal.SIGTERM, lambda *_: c.disconnect())
    c.connect(a.host, a.port, keepalive=30)
    c.loop_forever()
    return 0


def signals(a):
    checker = SignalChecker(a.device)
    bad = 0
    for text in sys.stdin:
        direction, _, body = text.strip().partition(" ")
        if not body:
            continue
        try:
            data = json.loads(body)
        except ValueError:
            line = {"dir": direction, "type": None, "errors": ["not JSON"]}
        else:
            line = dict(dir=direction, **checker.check(direction, data))
        bad += 1 if line["errors"] else 0
        print(json.dumps(line), flush=True)
    return 1 if bad else 0


# ---- datagrams -----------------------------------------------------------

KCP_HEADER = struct.Struct("<IBBHIIII")  # conv, cmd, frg, wnd, ts, sn, una, len
KCP_PUSH, KCP_ACK, KCP_WASK, KCP_WINS = 81, 82, 83, 84
TAG_LEN = 20
PIECE_MAX = 1300
STUN_COOKIE = b"\x21\x12\xa4\x42"
ETH_P_ALL, ETH_P_IP = 0x0003, 0x0800
SO_RCVBUFFORCE = 33


def is_stun(payload):
    return len(payload) >= 20 and payload[0] < 2 and payload[4:8] == STUN_COOKIE


_block_decryptors = {}  # key -> AES block decryptor (ECB: no state carried between calls)


def open_piece(key, piece, errors):
    """The plaintext of one IV + AES-CBC piece, or None."""
    if len(piece) < 32 or (len(piece) - 16) % 16:
        errors.append("piece of %d bytes" % len(piece))
        return None
    dec = _block_decryptors.get(key)
    if dec is None:
        dec = _block_decryptors[key] = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    # CBC by hand: each block decrypts to its plaintext XOR the ciphertext block before
    # it (the IV before the first), one decryptor serving every piece.
    n = len(piece) - 16
    plain = (int.from_bytes(dec.update(piece[16:]), "big") ^ int.from_bytes(piece[:n], "big")).to_bytes(n, "big")
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        errors.append("PKCS#7 padding")
        return None
    plain = plain[:-pad]
    if len(plain) > PIECE_MAX:
        errors.append("piece of %d data bytes" % len(plain))
    return plain


class DatagramChecker:
    def __init__(self, key, channels):
        self.key = key
        self.channels = channels
        self.streams = {}  # (flow, conv) -> {sn: plaintext}
        self.sizes = {}  # (flow, conv) -> [piece sizes] in order of first sight
        self.ivs = set()
        self.iv_repeats = 0
        self.pieces = 0

    def check(self, data, flow=""):
        errors = []
        line = {"bytes": len(data), "tag": None, "segments": [], "errors": errors}
        if len(data) < 24 + TAG_LEN:
            errors.append("datagram of %d bytes" % len(data))
            return line
        body, tag = data[:-TAG_LEN], data[-TAG_LEN:]
        line["tag"] = hmac.compare_digest(hmac.new(self.key, body, hashlib.sha1).digest(), tag)
        if not line["tag"]:
            errors.append("HMAC-SHA1 tag")
        at = 0
        conv0 = None
        while at < len(body):
            if len(body) - at < KCP_HEADER.size:
                errors.append("%d bytes after the last segment" % (len(body) - at))
                break
            conv, cmd, frg, wnd, ts, sn, una, n = KCP_HEADER.unpack_from(body, at)
            at += KCP_HEADER.size
            seg = {"conv": conv, "cmd": cmd, "frg": frg, "sn": sn, "len": n, "plain": None}
            line["segments"].append(seg)
            conv0 = conv if conv0 is None else conv0
            if conv != conv0:
                errors.append("segments of two conversations")
            if conv != CONTROL_CONV and conv >= self.channels:
                errors.append("conversation %d" % conv)
            if cmd not in (KCP_PUSH, KCP_ACK, KCP_WASK, KCP_WINS):
                errors.append("command %d" % cmd)
            if n > len(body) - at:
                errors.append("segment length %d beyond the datagram" % n)
                break
            if cmd != KCP_PUSH and n:
                errors.append("command %d with data" % cmd)
            if cmd == KCP_PUSH:
                piece = body[at:at + n]
                plain = open_piece(self.key, piece, errors)
                if plain is not None:
                    seg["plain"] = len(plain)
                    self.pieces += 1
                    # A retransmission repeats its piece; a new piece needs a new IV.
                    stream = self.streams.setdefault((flow, conv), {})
                    if sn not in stream:
                        if piece[:16] in self.ivs:
                            self.iv_repeats += 1
                            errors.append("IV repeated")
                        self.ivs.add(piece[:16])
                        stream[sn] = plain
                        self.sizes.setdefault((flow, conv), []).append(n)
                    elif stream[sn] != plain:
                        errors.append("sequence %d resent with other data" % sn)
            at += n
        return line

    def summary(self, bad, count):
        flows = {}
        for (flow, conv), stream in sorted(self.streams.items()):
            data = b"".join(stream[sn] for sn in sorted(stream))
            gaps = sum(1 for sn in range(min(stream), max(stream) + 1) if sn not in stream)
            flows.setdefault(flow, {})["control" if conv == CONTROL_CONV else str(conv)] = {
                "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest(), "pieces": len(stream),
                "sizes": self.sizes[(flow, conv)], "gaps": gaps}
        return {"summary": {"datagrams": count, "bad": bad, "pieces": self.pieces, "iv_repeats": self.iv_repeats,
                            "flows": flows}}


def datagrams(a):
    key = bytes.fromhex(a.key)
    if len(key) != 16:
        print("rtc_verify: the session key is 32 hex digits", file=sys.stderr)
        return 2
    checker = DatagramChecker(key, a.channels)
    bad = count = 0
    # A capture file is read line by line: it holds megabytes of datagrams.
    with open(a.file) if a.file else contextlib.nullcontext(a.hex or []) as texts:
        for text in texts:
            text = text.strip()
            if not text:
                continue
            flow, _, data = text.rpartition(" ")
            line = checker.check(bytes.fromhex(data), flow)
            bad += 1 if line["errors"] else 0
            count += 1
            print(json.dumps(line))
    print(json.dumps(checker.summary(bad, count)), flush=True)
    return 1 if bad else 0


def capture(a):
    """UDP payloads on the device, one line each: "SRC>DST HEX" (addresses as IP:PORT)."""
    # Every protocol: only such sockets see the packets the host sends.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    s.bind((a.iface, 0))
    # Woken every 0.2 s: a SIGTERM ends it within that, once what the socket still
    # holds is written out (a starved capture lags the link); while the link is idle,
    # what was read so far is in the file.
    s.settimeout(0.2)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print("READY", flush=True)
    with open(a.out, "w") as out:
        while True:
            if stop:
                s.setblocking(False)  # what is queued, then the end
            try:
                packet, addr = s.recvfrom(65535)
            except (socket.timeout, BlockingIOError):
                if stop:
                    break
                out.flush()
                continue
            except InterruptedError:
                continue
            line = captured_line(a, packet, addr)
            if line:
                out.write(line)
    return 0


def captured_line(a, packet, addr):
    """The capture's line of a packet the socket read, or None for one it leaves out."""
    # The loopback device shows a packet going out and coming in.
    if addr[2] == socket.PACKET_OUTGOING and a.iface == "lo":
        return None
    if addr[1] != ETH_P_IP or len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != socket.IPPROTO_UDP:
        return None
    ihl = (packet[0] & 15) * 4
    sport, dport = struct.unpack_from(">HH", packet, ihl)
    payload = packet[ihl + 8:]
    src, dst = socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20])
    if sport in a.skip_port or dport in a.skip_port or is_stun(payload):
        return None
    if a.address and src not in a.address and dst not in a.address:
        return None
    return "%s:%d>%s:%d %s\n" % (src, sport, dst, dport, payload.hex())


def main():
    ap = argparse.ArgumentParser(description="independent checker of P2P signalling and datagrams")
    sp = ap.add_subparsers(dest="cmd", required=True)
    w = sp.add_parser("watch")
    w.add_argument("--host", default="127.0.0.1")
    w.add_argument("--port", type=int, required=True)
    w.add_argument("--user", default="")
    w.add_argument("--password", default="")
    w.add_argument("--key", required=True, help="the device's local key")
    w.add_argument("--version", default="2.2")
    w.add_argument("--device", required=True)
    g = sp.add_parser("signals")
    g.add_argument("--device", required=True)
    c = sp.add_parser("capture")
    c.add_argument("--iface", required=True)
    c.add_argument("--skip-port", type=int, action="append", default=[], help="a server's port to leave out")
    c.add_argument("--address", action="append", default=[], help="keep only datagrams to or from these")
    c.add_argument("--out", required=True)
    d = sp.add_parser("datagrams")
    d.add_argument("--key", required=True, help="the session key, 32 hex digits")
    d.add_argument("--file")
    d.add_argument("--channels", type=int, default=8)
    d.add_argument("hex", nargs="*")
    a = ap.parse_args()
    return {"watch": watch, "signals": signals, "capture": capture, "datagrams": datagrams}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())

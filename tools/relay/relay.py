#!/usr/bin/python3
"""Relay server stand-in and relay client for the tests of the device's TCP and
UDP relay sessions, written from the relay wire format.

Units are root TLVs: root type and root length (big-endian 16 bits each), then
attributes (type, length, value, zero padding to 4 bytes); handshake units
(0xF400) carry step (1), IV (2), session id (3), user name (4), the AES-128-CBC
JSON message (7) and end with an HMAC-SHA256 signature attribute (8) keyed with
the first 16 bytes of the credential. Heartbeats are F5 00 00 00. Over TCP data
travels in 0xF600 units (attribute 7); over UDP data datagrams travel bare.

Modes:
  serve --tokens F [--tcp H:P] [--udp H:P] [--fault NAME ...] [--heartbeat MS]
        [--delay MS] [--other-addr IP]
      Listens (port 0 = a free port) and prints "tcp HOST PORT" / "udp HOST PORT"
      then "ready". Runs the server side of the handshake for every token of F
      (a token object or an array of them; F is read again when a handshake names
      a session it does not hold, so tokens written to it later are served), pairs
      the two client types of one session id and forwards data between them, sends
      heartbeats to every endpoint whose handshake completed. Prints one line per
      event on stdout:
      "request TRANSPORT SID CLIENTTYPE OWNRANDOM IVHEX", "complete TRANSPORT SID
      CLIENTTYPE", "closed TRANSPORT SID CLIENTTYPE".
  client --token F --tcp|--udp H:P --id ID --client-type 0|1 [--peer ID]
      Connects as a device would, prints "connected" after the handshake, then
      echoes every data datagram.
  pair --token F --tcp|--udp H:P [--count N] [--size S] [--window W]
      Two clients of the token in one process: the first sends N KCP-shaped
      datagrams of S bytes (send time at offset 16), at most W in flight, to the
      second; prints "pair N RATE_PER_S P50_US P99_US".
  golden
      Prints a JSON table of units built from fixed keys, IVs and randoms.

Fault switches (serve):
  bad-unit-sig    first response with a corrupted TLV signature, then a good one
  no-sig          responses without a signature attribute
  wrong-proof     response proof of another text
  upper-proof     response proof in upper-case hex
  status-400 status-1000 status-1001
                  response with that statuscode
  no-status       response without statuscode
  dup-response    every response sent twice
  complete-first  a complete unit before the response
  method-done     complete with "method":"done"
  split           every handshake unit written in two parts (TCP)
  coalesce        the complete and a heartbeat in one write
  truncated-attr  first response with an attribute running past the unit, then a good one
  oversized       a 5000-byte unit half a heartbeat after the complete (TCP)
  short-datagram  a 3-byte datagram half a heartbeat after the complete (UDP)
  other-port      UDP answers sent from another port of the same address
  other-addr      UDP answers sent from --other-addr (default 127.0.0.2)
  silence         no heartbeats
  early-data      a KCP-shaped data datagram/unit before the complete
  late-handshake  a complete unit again one heartbeat after the complete
  mute            never answers
"""
import argparse
import asyncio
import hashlib
import hmac
import json
import os
import secrets
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ROOT_HANDSHAKE, ROOT_HEARTBEAT, ROOT_DATA = 0xF400, 0xF500, 0xF600
A_STEP, A_IV, A_SID, A_USER, A_PAYLOAD, A_SIG = 1, 2, 3, 4, 7, 8
REQUEST, RESPONSE, ACK, COMPLETE = 0, 1, 2, 3
HEARTBEAT = b"\xf5\x00\x00\x00"
ALNUM = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
UDP_IDLE_S = 10.0
# A KCP-shaped datagram: conversation 1, command 81, then text.
EARLY_DATA = struct.pack("<IB", 1, 81) + b"early-data"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def emit(*args):
    print(*args, flush=True)


# ---- codec -----------------------------------------------------------------

def attr(atype, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack(">HH", atype, len(value)) + value + b"\0" * pad


def encode(root, attrs, key=None):
    body = b"".join(attr(t, v) for t, v in attrs)
    if key is None:
        return struct.pack(">HH", root, len(body)) + body
    signed = struct.pack(">HH", root, len(body) + 36) + body + struct.pack(">HH", A_SIG, 32)
    return signed + hmac.new(key, signed, hashlib.sha256).digest()


def decode(data):
    """(root, [(type, value)], signature offset or None); raises ValueError."""
    if len(data) < 4:
        raise ValueError("short unit")
    root, _ = struct.unpack_from(">HH", data)
    attrs, at, sig_at = [], 4, None
    while at < len(data):
        if len(data) - at < 4:
            raise ValueError("truncated attribute header")
        t, n = struct.unpack_from(">HH", data, at)
        end = at + 4 + n + (4 - n % 4) % 4
        if end > len(data):
            raise ValueError("attribute past the unit")
        if t == A_SIG:
            sig_at = at
            break
        attrs.append((t, data[at + 4:at + 4 + n]))
        at = end
    return root, attrs, sig_at


def verify(data, sig_at, key):
    if sig_at is None or sig_at + 36 != len(data):
        return False
    want = hmac.new(key, data[:sig_at + 4], hashlib.sha256).digest()
    return hmac.compare_digest(want, data[sig_at + 4:])


def first(attrs, t):
    for at, v in attrs:
        if at == t:
            return v
    return None


def tlv_key(credential):
    return credential.encode()[:16].ljust(16, b"\0")


def aes_encrypt(key, iv, text):
    n = 16 - len(text) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(text + bytes([n]) * n) + enc.finalize()


def aes_decrypt(key, iv, data):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(data) + dec.finalize()
    n = plain[-1]
    if not 1 <= n <= 16 or n >= len(plain):
        raise ValueError("bad padding")
    return plain[:-n]


def jdump(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def proof(credential, text):
    return hmac.new(credential.encode(), text.encode(), hashlib.sha256).hexdigest()


def hs_unit(token, step, iv, message, sign=True):
    key = tlv_key(token["credential"])
    attrs = [(A_STEP, struct.pack(">H", step)), (A_IV, iv), (A_SID, token["sessionId"].encode()),
             (A_USER, token["username"].encode()), (A_PAYLOAD, aes_encrypt(key, iv, message))]
    return encode(ROOT_HANDSHAKE, attrs, key if sign else None)


def open_unit(token, data):
    """(step, message bytes) of a signed handshake unit; raises ValueError."""
    root, attrs, sig_at = decode(data)
    key = tlv_key(token["credential"])
    if root != ROOT_HANDSHAKE or not verify(data, sig_at, key):
        raise ValueError("bad handshake unit")
    step, iv, body = first(attrs, A_STEP), first(attrs, A_IV), first(attrs, A_PAYLOAD)
    if step is None or len(step) != 2 or iv is None or len(iv) != 16 or not body or len(body) % 16:
        raise ValueError("handshake unit without step, iv or body")
    return struct.unpack(">H", step)[0], aes_decrypt(key, iv, body)


def local_id(msg):
    return msg.get("devId", "") if msg.get("clientType") == 0 else msg.get("uId", "")


def classify(data):
    """'handshake', 'heartbeat' or 'data' for a datagram."""
    if len(data) >= 4:
        root, n = struct.unpack_from(">HH", data)
        if root == ROOT_HANDSHAKE and n + 4 == len(data):
            return "handshake"
        if root == ROOT_HEARTBEAT and n == 0 and len(data) == 4:
            return "heartbeat"
    return "data"


# ---- server ----------------------------------------------------------------

class Endpoint:
    """One client of the server: a TCP connection or a UDP source address."""

    def __init__(self, server, transport, send):
        self.server, self.transport, self.send_raw = server, transport, send
        self.token = None
        self.msg = None
        self.own_random = None
        self.server_random = "".join(secrets.choice(ALNUM) for _ in range(32))
        self.server_sig = None
        self.completed = False
        self.responses = 0
        self.last_seen = time.monotonic()
        self.hb_task = None

    def send_unit(self, unit):
        self.send_raw(unit)

    def send_data(self, payload):
        if self.transport == "tcp":
            self.send_raw(encode(ROOT_DATA, [(A_PAYLOAD, payload)]))
        else:
            self.send_raw(payload)

    def find_token(self, attrs):
        sid, user = first(attrs, A_SID), first(attrs, A_USER)

        def held():
            for tok in self.server.tokens:
                if sid == tok["sessionId"].encode() and user == tok["username"].encode():
                    return tok
            return None
        found = held()
        if found is None and self.server.reload_tokens():
            found = held()
        return found

    def on_handshake(self, data):
        faults = self.server.faults
        try:
            _, attrs, _ = decode(data)
        except ValueError as e:
            log("undecodable unit:", e)
            return
        token = self.token or self.find_token(attrs)
        if token is None:
            log("unknown session")
            return
        try:
            step, body = open_unit(token, data)
            msg = json.loads(body)
        except ValueError as e:
            log("refused handshake unit:", e)
            return
        iv_hex = first(attrs, A_IV).hex()
        if step == REQUEST and msg.get("method") == "request":
            auth = msg.get("authorization", "")
            if not auth.startswith("random="):
                log("request without random")
                return
            self.token, self.msg, self.own_random = token, msg, auth[len("random="):]
            emit("request", self.transport, token["sessionId"], msg.get("clientType"), self.own_random, iv_hex)
            if "mute" in faults:
                return
            self.server.later(self.server.delay, self.respond)
        elif step == ACK and msg.get("method") == "ack" and self.server_sig is not None:
            want = proof(token["credential"], "%s:%s:%s:%s:%s" % (token["username"], token["sessionId"],
                                                                   local_id(self.msg), self.server_sig,
                                                                   self.server_random))
            auth = msg.get("authorization", "")
            if msg.get("statuscode") != 200 or not hmac.compare_digest(auth, "signature=" + want):
                log("ack proof mismatch")
                return
            self.complete()
        else:
            log("unexpected handshake step", step)

    def respond(self):
        faults, token = self.server.faults, self.token
        self.responses += 1
        text = "%s:%s:%s:%s" % (token["username"], token["sessionId"], local_id(self.msg), self.own_random)
        if "wrong-proof" in faults:
            text += "x"
        sig = proof(token["credential"], text)
        if "upper-proof" in faults:
            sig = sig.upper()
        self.server_sig = sig
        body = {"statuscode": 200, "authorization": "signature=%s,random=%s" % (sig, self.server_random)}
        for code in (400, 1000, 1001):
            if "status-%d" % code in faults:
                body["statuscode"] = code
        if "no-status" in faults:
            del body["statuscode"]
        unit = hs_unit(token, RESPONSE, os.urandom(16), jdump(body), sign="no-sig" not in faults)
        if "complete-first" in faults and self.responses == 1:
            self.write_handshake(hs_unit(token, COMPLETE, os.urandom(16), jdump({"method": "complete",
                                                                                   "statuscode": 200})))
        if self.responses == 1 and "bad-unit-sig" in faults:
            bad = bytearray(unit)
            bad[-1] ^= 0x01
            self.write_handshake(bytes(bad))
        if self.responses == 1 and "truncated-attr" in faults:
            bad = bytearray(unit)
            struct.pack_into(">H", bad, 4 + 8 + 20 + 2, 0x4000)  # the session id runs far past the unit
            self.write_handshake(bytes(bad))
        if "early-data" in faults and not self.completed:  # a resent request must not bring data after the complete
            self.send_data(EARLY_DATA)
        self.write_handshake(unit)
        if "dup-response" in faults:
            self.write_handshake(unit)

    def complete(self):
        faults, token = self.server.faults, self.token
        method = "done" if "method-done" in faults else "complete"
        unit = hs_unit(token, COMPLETE, os.urandom(16), jdump({"method": method, "statuscode": 200}))
        if "coalesce" in faults and self.transport == "tcp":
            self.send_raw(unit + HEARTBEAT)
        else:
            self.write_handshake(unit)
        if self.completed:
            return
        self.completed = True
        emit("complete", self.transport, token["sessionId"], self.msg.get("clientType"))
        self.server.register(self)
        if "oversized" in faults:
            self.server.later(self.server.heartbeat / 2,
                              lambda: self.send_raw(struct.pack(">HH", ROOT_DATA, 4996) + b"\0" * 4996))
        if "short-datagram" in faults:
            self.server.later(self.server.heartbeat / 2, lambda: self.send_raw(b"\xf6\x00\x00"))
        if "late-handshake" in faults:
            self.server.later(self.server.heartbeat / 2, lambda: self.write_handshake(unit))
        if "silence" not in faults:
            self.hb_task = asyncio.ensure_future(self.heartbeats())

    def write_handshake(self, unit):
        if "split" in self.server.faults and self.transport == "tcp":
            half = len(unit) // 2
            self.send_raw(unit[:half])
            self.server.later(0.02, lambda: self.send_raw(unit[half:]))
        else:
            self.send_raw(unit)

    async def heartbeats(self):
        while True:
            await asyncio.sleep(self.server.heartbeat)
            self.send_raw(HEARTBEAT)

    def on_data(self, payload):
        if not self.completed:
            log("data before complete dropped")
            return
        for peer in self.server.peers_of(self):
            peer.send_data(payload)

    def close(self):
        if self.hb_task:
            self.hb_task.cancel()
        if self.token is not None and self.completed:
            emit("closed", self.transport, self.token["sessionId"], self.msg.get("clientType"))
        self.server.unregister(self)


class TcpConn(asyncio.Protocol):
    def __init__(self, server):
        self.server, self.buf, self.ep = server, b"", None

    def connection_made(self, transport):
        self.transport = transport
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ep = Endpoint(self.server, "tcp", self.write)

    def write(self, data):
        if not self.transport.is_closing():
            self.transport.write(data)

    def data_received(self, data):
        self.buf += data
        while len(self.buf) >= 4:
            root, n = struct.unpack_from(">HH", self.buf)
            if len(self.buf) < n + 4:
                break
            unit, self.buf = self.buf[:n + 4], self.buf[n + 4:]
            if root == ROOT_HANDSHAKE:
                self.ep.on_handshake(unit)
            elif root == ROOT_HEARTBEAT:
                self.ep.last_seen = time.monotonic()
            else:
                try:
                    _, attrs, _ = decode(unit)
                except ValueError:
                    log("bad data unit")
                    continue
                payload = None
                for t, v in attrs:
                    if t == A_PAYLOAD:
                        payload = v
                if payload is not None:
                    self.ep.on_data(payload)

    def connection_lost(self, exc):
        self.ep.close()


def udp_socket(host, port):
    """A non-blocking UDP socket bound to host:port with large buffers."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind((host, port))
    sock.setblocking(False)
    return sock


def drain(sock, handle):
    """Reads every queued datagram (one loop turn per burst, not per datagram)."""
    while True:
        try:
            data, addr = sock.recvfrom(65536)
        except (BlockingIOError, InterruptedError):
            return
        handle(data, addr)


class UdpServer:
    def __init__(self, server, sock):
        self.server, self.sock, self.eps = server, sock, {}
        self.answer = sock  # the socket answers leave from
        asyncio.get_running_loop().add_reader(sock.fileno(), drain, sock, self.datagram_received)

    def sender(self, addr):
        def send(data):
            try:
                self.answer.sendto(data, addr)
            except (BlockingIOError, InterruptedError):
                log("udp send buffer full, datagram dropped")
        return send

    def datagram_received(self, data, addr):
        ep = self.eps.get(addr)
        if ep is None:
            ep = self.eps[addr] = Endpoint(self.server, "udp", self.sender(addr))
        ep.last_seen = time.monotonic()
        kind = classify(data)
        if kind == "handshake":
            ep.on_handshake(data)
        elif kind == "data":
            ep.on_data(data)

    def sweep(self):
        now = time.monotonic()
        for addr, ep in list(self.eps.items()):
            if now - ep.last_seen > UDP_IDLE_S:
                del self.eps[addr]
                ep.close()


class Server:
    def __init__(self, args):
        self.tokens_path = args.tokens
        self.tokens_stamp = tokens_stamp(args.tokens)
        self.tokens = load_tokens(args.tokens)
        self.faults = set(args.fault or [])
        self.heartbeat = args.heartbeat / 1000.0
        self.delay = args.delay / 1000.0
        self.other_addr = args.other_addr
        self.endpoints = []

    def reload_tokens(self):
        """Reads the tokens file again when it changed; True when it was read."""
        stamp = tokens_stamp(self.tokens_path)
        if stamp == self.tokens_stamp:
            return False
        try:
            tokens = load_tokens(self.tokens_path)
        except (OSError, ValueError) as e:  # the tokens held stay; the file is read again next time
            log("tokens file not read:", e)
            return False
        self.tokens, self.tokens_stamp = tokens, stamp
        return True

    def later(self, delay, fn):
        asyncio.get_running_loop().call_later(delay, fn)

    def register(self, ep):
        self.endpoints.append(ep)

    def unregister(self, ep):
        if ep in self.endpoints:
            self.endpoints.remove(ep)

    def peers_of(self, ep):
        sid, ctype = ep.token["sessionId"], ep.msg.get("clientType")
        return [p for p in self.endpoints
                if p is not ep and p.token["sessionId"] == sid and p.msg.get("clientType") != ctype]

    async def run(self, args):
        loop = asyncio.get_running_loop()
        if args.tcp:
            host, port = split_hostport(args.tcp)
            srv = await loop.create_server(lambda: TcpConn(self), host, port)
            sock = srv.sockets[0].getsockname()
            emit("tcp", sock[0], sock[1])
        if args.udp:
            host, port = split_hostport(args.udp)
            udp = UdpServer(self, udp_socket(host, port))
            sock = udp.sock.getsockname()
            emit("udp", sock[0], sock[1])
            if "other-port" in self.faults or "other-addr" in self.faults:
                udp.answer = udp_socket(self.other_addr if "other-addr" in self.faults else host, 0)

            async def sweeper():
                while True:
                    await asyncio.sleep(1)
                    udp.sweep()
            asyncio.ensure_future(sweeper())
        emit("ready")
        await asyncio.Event().wait()


def split_hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def tokens_stamp(path):
    """What tells a changed tokens file: inode, size and modification time (None when missing)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_ino, st.st_size, st.st_mtime_ns


def load_tokens(path):
    with open(path) as f:
        data = json.load(f)
    return data if isinstance(data, list) else [data]


# ---- client ----------------------------------------------------------------

class Client:
    def __init__(self, args):
        self.token = load_tokens(args.token)[0]
        self.args = args
        self.own_random = "".join(secrets.choice(ALNUM) for _ in range(32))
        self.server_sig = self.server_random = None
        self.connected = asyncio.Event()
        self.sink = None  # takes data instead of the echo
        self.send_raw = None

    def message(self, method, **extra):
        a, ctype = self.args, self.args.client_type
        dev, uid = (a.id, a.peer) if ctype == 0 else (a.peer, a.id)
        body = {"clientType": ctype, "method": method, "devId": dev, "uId": uid}
        body.update(extra)
        return jdump(body)

    def request_unit(self):
        return hs_unit(self.token, REQUEST, os.urandom(16),
                       self.message("request", authorization="random=" + self.own_random))

    def ack_unit(self):
        t = self.token
        sig = proof(t["credential"], "%s:%s:%s:%s:%s" % (t["username"], t["sessionId"], self.args.id,
                                                         self.server_sig, self.server_random))
        return hs_unit(t, ACK, os.urandom(16), self.message("ack", statuscode=200, authorization="signature=" + sig))

    def on_handshake(self, unit):
        t = self.token
        try:
            step, body = open_unit(t, unit)
            msg = json.loads(body)
        except ValueError as e:
            log("client: refused unit:", e)
            return
        if step == RESPONSE and self.server_sig is None:
            auth = msg.get("authorization", "")
            sig, _, rnd = auth[len("signature="):].partition(",random=")
            want = proof(t["credential"], "%s:%s:%s:%s" % (t["username"], t["sessionId"], self.args.id,
                                                          self.own_random))
            if msg.get("statuscode", 200) != 200 or not hmac.compare_digest(sig, want):
                log("client: response refused")
                sys.exit(2)
            self.server_sig, self.server_random = sig, rnd
            self.send_raw(self.ack_unit())
        elif step == COMPLETE and self.server_sig is not None and not self.connected.is_set():
            if msg.get("method") == "complete" and msg.get("statuscode") == 200:
                self.connected.set()
                emit("connected")

    def on_data(self, payload):
        if not self.connected.is_set():
            return
        if self.sink is not None:
            self.sink(payload)
        else:
            self.send_data(payload)

    def send_data(self, payload):
        if self.args.udp:
            self.send_raw(payload)
        else:
            self.send_raw(encode(ROOT_DATA, [(A_PAYLOAD, payload)]))

    async def connect(self):
        a = self.args
        loop = asyncio.get_running_loop()
        if a.tcp:
            host, port = split_hostport(a.tcp)
            reader, writer = await asyncio.open_connection(host, port)
            self.send_raw = writer.write
            asyncio.ensure_future(self.tcp_reader(reader))
            self.send_raw(self.request_unit())
        else:
            host, port = split_hostport(a.udp)
            sock = udp_socket("::" if ":" in host else "0.0.0.0", 0)
            sock.connect((host, port))

            def on_datagram(data, addr):
                kind = classify(data)
                if kind == "handshake":
                    self.on_handshake(data)
                elif kind == "data":
                    self.on_data(data)

            loop.add_reader(sock.fileno(), drain, sock, on_datagram)

            def send(data):
                try:
                    sock.send(data)
                except (BlockingIOError, InterruptedError):
                    log("client: udp send buffer full")
            self.send_raw = send
            while not self.connected.is_set():
                self.send_raw(self.request_unit() if self.server_sig is None else self.ack_unit())
                try:
                    await asyncio.wait_for(self.connected.wait(), 0.05)
                except asyncio.TimeoutError:
                    pass
        await self.connected.wait()
        asyncio.ensure_future(self.heartbeats())

    async def run(self):
        await self.connect()
        await asyncio.Event().wait()

    async def heartbeats(self):
        while True:
            await asyncio.sleep(1)
            self.send_raw(HEARTBEAT)

    async def tcp_reader(self, reader):
        buf = b""
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                log("client: server closed")
                os._exit(3)
            buf += chunk
            while len(buf) >= 4:
                root, n = struct.unpack_from(">HH", buf)
                if len(buf) < n + 4:
                    break
                unit, buf = buf[:n + 4], buf[n + 4:]
                if root == ROOT_HANDSHAKE:
                    self.on_handshake(unit)
                elif root == ROOT_DATA:
                    _, attrs, _ = decode(unit)
                    payload = first(attrs, A_PAYLOAD)
                    if payload is not None:
                        self.on_data(payload)


async def pair(args):
    """Two clients of one token; the first sends count datagrams of size bytes
    to the second, at most window in flight; prints rate and one-way latency."""
    def client_args(ident, peer, ctype):
        return argparse.Namespace(token=args.token, tcp=args.tcp, udp=args.udp, id=ident, peer=peer,
                                  client_type=ctype)
    a, b = Client(client_args("pair-a", "pair-b", 0)), Client(client_args("pair-b", "pair-a", 1))
    await asyncio.gather(a.connect(), b.connect())
    got, lat = [0], []

    def sink(payload):
        lat.append((time.monotonic_ns() - struct.unpack_from("<Q", payload, 16)[0]) / 1000.0)
        got[0] += 1
    b.sink = sink
    head = struct.pack("<IB", 1, 81) + b"\0" * 11
    pad = b"\x5a" * max(0, args.size - len(head) - 8)
    start = time.monotonic_ns()
    for _ in range(args.count):
        while _ - got[0] >= args.window:
            await asyncio.sleep(0)
        a.send_data(head + struct.pack("<Q", time.monotonic_ns()) + pad)
    while got[0] < args.count:
        await asyncio.sleep(0)
    span = (time.monotonic_ns() - start) / 1e9
    lat.sort()
    emit("pair %d %.0f %.1f %.1f" % (got[0], got[0] / span, lat[len(lat) // 2], lat[len(lat) * 99 // 100]))


# ---- golden table ------------------------------------------------------------

def golden():
    token = {"sessionId": "sess-0001", "username": "user-01", "credential": "golden-credential-0123456789"}
    local, remote, ctype = "dev-local", "app-remote", 0
    own_random = "0123456789ABCDEFGHIJabcdefghij01"
    server_random = "srvRANDOM0123456789abcdefghijKLM"
    ivs = [bytes(range(16 * i, 16 * i + 16)) for i in range(4)]
    request = jdump({"clientType": ctype, "method": "request", "devId": local, "uId": remote,
                     "authorization": "random=" + own_random})
    server_sig = proof(token["credential"], "%s:%s:%s:%s" % (token["username"], token["sessionId"], local,
                                                            own_random))
    response = jdump({"statuscode": 200, "authorization": "signature=%s,random=%s" % (server_sig, server_random)})
    ack_sig = proof(token["credential"], "%s:%s:%s:%s:%s" % (token["username"], token["sessionId"], local,
                                                             server_sig, server_random))
    ack = jdump({"clientType": ctype, "method": "ack", "devId": local, "uId": remote, "statuscode": 200,
                 "authorization": "signature=" + ack_sig})
    complete = jdump({"method": "complete", "statuscode": 200})
    table = {
        "token": token, "local_id": local, "remote_id": remote, "client_type": ctype,
        "own_random": own_random, "server_random": server_random,
        "ivs": [iv.hex() for iv in ivs],
        "json": {"request": request.decode(), "response": response.decode(), "ack": ack.decode(),
                 "complete": complete.decode()},
        "units": {
            "heartbeat": HEARTBEAT.hex(),
            "data1": encode(ROOT_DATA, [(A_PAYLOAD, b"\x5a")]).hex(),
            "zero_attr": encode(ROOT_DATA, [(A_PAYLOAD, b"")]).hex(),
            "request": hs_unit(token, REQUEST, ivs[0], request).hex(),
            "response": hs_unit(token, RESPONSE, ivs[1], response).hex(),
            "ack": hs_unit(token, ACK, ivs[2], ack).hex(),
            "complete": hs_unit(token, COMPLETE, ivs[3], complete).hex(),
        },
    }
    print(json.dumps(table, indent=1))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--tokens", required=True)
    s.add_argument("--tcp")
    s.add_argument("--udp")
    s.add_argument("--fault", action="append")
    s.add_argument("--heartbeat", type=int, default=1000, help="heartbeat period, ms")
    s.add_argument("--delay", type=int, default=0, help="delay before each response, ms")
    s.add_argument("--other-addr", default="127.0.0.2")
    c = sub.add_parser("client")
    c.add_argument("--token", required=True)
    g = c.add_mutually_exclusive_group(required=True)
    g.add_argument("--tcp")
    g.add_argument("--udp")
    c.add_argument("--id", required=True)
    c.add_argument("--peer", default="peer")
    c.add_argument("--client-type", type=int, choices=(0, 1), required=True)
    pr = sub.add_parser("pair")
    pr.add_argument("--token", required=True)
    g = pr.add_mutually_exclusive_group(required=True)
    g.add_argument("--tcp")
    g.add_argument("--udp")
    pr.add_argument("--count", type=int, default=5000)
    pr.add_argument("--size", type=int, default=1420)
    pr.add_argument("--window", type=int, default=64)
    sub.add_parser("golden")
    args = p.parse_args()
    if args.mode == "golden":
        golden()
    elif args.mode == "serve":
        asyncio.run(Server(args).run(args))
    elif args.mode == "pair":
        asyncio.run(pair(args))
    else:
        asyncio.run(Client(args).run())


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass

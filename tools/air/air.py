#!/usr/bin/python3
"""The air around an unprovisioned unit: what a phone app sends to hand over WiFi
credentials by frame sniffing, as captured 802.11 frames.

Three encodings, each written here from its wire format:
  ez       multicast groups 226.g.x.y (the destination MAC 01:00:5E:g:x:y carries
           g without its top bit, x, y): header groups, then SSID, AES password and
           token fields, each with its length and CRC-32
  bclen    UDP broadcast lengths over a base: guide, magic (total length, CRC-8),
           data CRC, numbered groups (password length, password, token length,
           token, SSID)
  airkiss  UDP broadcast lengths: guide, magic (total length, SSID CRC-8), prefix
           (password length, CRC-8), numbered groups (password, random byte, SSID)

Commands:
  values   print the on-air units of one method as JSON (groups or values)
  frames   write a frame file: per frame a u16 little-endian length, then a
           radiotap header and the 802.11 frame (or a MIMO summary record)
  send     inject the frames into the board's capture socket
           (<board>/.board/packet-wlan0), only while the board is tuned to the
           sender's channel (<board>/.board/net, key wlan0.channel), at a rate
  capture  read multicast frames on an interface (AF_PACKET), decode the EZ
           groups with this tool's own decoder and print the credentials as JSON;
           --out also writes the captured groups as a frame file

Text arguments are UTF-8; --ssid-hex and friends give raw bytes.
"""
import argparse
import json
import os
import random
import socket
import struct
import sys
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

EZ_MAGIC = b"ZBST01"
EZ_PORT = 30012
DEFAULT_EZ_KEY = "k2m9v7qx4zr1t8bw"

# Bytes a UDP broadcast of payload length 0 takes in an 802.11 data frame:
# MAC header, LLC/SNAP, IPv4, UDP; WPA2-CCMP adds its header and MIC.
OPEN_OVERHEAD = 24 + 8 + 20 + 8
CCMP_OVERHEAD = OPEN_OVERHEAD + 8 + 8
RADIOTAP = struct.pack("<BBHI", 0, 0, 8, 0)


def crc8(data):
    """CRC-8/MAXIM: reflected polynomial 0x8C, initial 0."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def crc32(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


# ---------------------------------------------------------------- EZ

def ez_field_groups(kind, data, crc):
    """Groups (g, x, y) of one field: kind 2 SSID, 0 password, 1 token."""
    n = len(data)
    base = kind * 32
    groups = [(base, n, n), (base + 1, (crc >> 8) & 0xFF, crc & 0xFF),
              (base + 2, (crc >> 24) & 0xFF, (crc >> 16) & 0xFF)]
    for k in range((n + 1) // 2):
        lo = data[2 * k]
        hi = data[2 * k + 1] if 2 * k + 1 < n else 0
        groups.append((base + 3 + k, hi, lo))
    return groups


def ez_encrypt(passwd, key):
    """AES-128-CBC, zero IV, the password zero-filled to the next multiple of 16
    above its length."""
    padded = passwd + bytes(16 - len(passwd) % 16)
    enc = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
    return enc.update(padded) + enc.finalize()


def ez_groups(ssid, passwd, token, key):
    head = [(120 + s, EZ_MAGIC[2 * s + 1], EZ_MAGIC[2 * s]) for s in range(3)]
    cipher = ez_encrypt(passwd, key) if passwd else b""
    return (head, ez_field_groups(2, ssid, crc32(ssid)),
            ez_field_groups(0, cipher, crc32(passwd) if passwd else 0),
            ez_field_groups(1, token, crc32(token)))


def ez_sequence(ssid, passwd, token, key):
    """One cycle as the phone sends it: the header, then the three fields."""
    head, s, p, t = ez_groups(ssid, passwd, token, key)
    return head + s + p + t


def ez_decode(groups, key):
    """Credentials from groups (g, x, y) seen in any order with repetitions;
    None until every field is whole and its CRC matches."""
    fields = {2: {}, 0: {}, 1: {}}
    for g, x, y in groups:
        g &= 0x7F
        if g in (120, 121, 122) or (g & 0x60) == 0x60:
            continue
        fields[(g >> 5) & 3][g & 0x1F] = (x, y)
    out = {}
    for kind, name in ((2, "ssid"), (0, "passwd"), (1, "token")):
        f = fields[kind]
        if 0 not in f or 1 not in f or 2 not in f or f[0][0] != f[0][1]:
            return None
        n = f[0][0]
        crc = f[1][1] | f[1][0] << 8 | f[2][1] << 16 | f[2][0] << 24
        data = bytearray()
        for k in range((n + 1) // 2):
            if 3 + k not in f:
                return None
            x, y = f[3 + k]
            data += bytes([y, x])
        data = bytes(data[:n])
        if kind == 0 and n:
            dec = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
            data = (dec.update(data) + dec.finalize()).split(b"\0")[0]
        if crc32(data) != crc and not (kind == 0 and n == 0 and crc == 0):
            return None
        out[name] = data
    return out


# ---------------------------------------------------------------- broadcast length

def bclen_values(ssid, passwd, token, data=None):
    if data is None:
        data = bytes([len(passwd)]) + passwd + bytes([len(token)]) + token + ssid
    t = len(data)
    c = crc8([t])
    k = crc8(data)
    guide = [1, 3, 6, 10]
    magic = [0x10 | t >> 4, 0x20 | t & 0xF, 0x30 | c >> 4, 0x40 | c & 0xF]
    # D carries the total length again, so its first four values read as the magic.
    d, e = t, crc8([t])
    crc = [0x10 | d >> 4, 0x20 | d & 0xF, 0x30 | e >> 4, 0x40 | e & 0xF, 0x50 | k >> 4, 0x60 | k & 0xF]
    padded = data + bytes(-t % 4)
    groups = []
    for n in range(len(padded) // 4):
        chunk = padded[4 * n:4 * n + 4]
        s = crc8(bytes([n]) + chunk)
        groups.append([0x80 | s & 0x7F, 0x80 | n] + [0x100 | b for b in chunk])
    return {"guide": guide, "magic": magic, "crc": crc, "groups": groups}


def bclen_sequence(ssid, passwd, token, data=None):
    v = bclen_values(ssid, passwd, token, data)
    return v["guide"] * 2 + v["magic"] + v["crc"] + [x for g in v["groups"] for x in g]


# ---------------------------------------------------------------- AirKiss

def airkiss_values(ssid, passwd, random_byte, prefix_len=None):
    data = passwd + bytes([random_byte]) + ssid
    t = len(data)
    x = crc8(ssid)
    p = len(passwd) if prefix_len is None else prefix_len
    pc = crc8([p])
    guide = [1, 2, 3, 4]
    magic = [t >> 4, 0x10 | t & 0xF, 0x20 | x >> 4, 0x30 | x & 0xF]
    prefix = [0x40 | p >> 4, 0x50 | p & 0xF, 0x60 | pc >> 4, 0x70 | pc & 0xF]
    groups = []
    for n in range((t + 3) // 4):
        chunk = data[4 * n:4 * n + 4]
        s = crc8(bytes([n]) + chunk)
        groups.append([0x80 | s & 0x7F, 0x80 | n] + [0x100 | b for b in chunk])
    return {"guide": guide, "magic": magic, "prefix": prefix, "groups": groups}


def airkiss_sequence(ssid, passwd, random_byte, prefix_len=None):
    v = airkiss_values(ssid, passwd, random_byte, prefix_len)
    return v["guide"] * 2 + v["magic"] * 2 + v["prefix"] + [x for g in v["groups"] for x in g]


# ---------------------------------------------------------------- 802.11 frames

def mac(text):
    return bytes(int(p, 16) for p in text.split(":"))


class Station:
    """A sender on one BSS: 802.11 sequence numbers per direction."""

    def __init__(self, addr, bssid, ccmp=False, seq_start=None):
        self.addr = addr
        self.bssid = bssid
        self.ccmp = ccmp
        self.seq = {d: random.randrange(4096) if seq_start is None else seq_start for d in (0, 1)}

    def data(self, dst, body_len, direction, retry=False, seq=None):
        """A data frame to dst with a body of body_len bytes; direction 0 to the
        access point (ToDS), 1 relayed by it (FromDS)."""
        if seq is None:
            seq = self.seq[direction]
            self.seq[direction] = (seq + 1) % 4096
        flags = (0x01 if direction == 0 else 0x02) | (0x08 if retry else 0) | (0x40 if self.ccmp else 0)
        if direction == 0:
            a1, a2, a3 = self.bssid, self.addr, dst
        else:
            a1, a2, a3 = dst, self.bssid, self.addr
        header = struct.pack("<BBH", 0x08, flags, 0) + a1 + a2 + a3 + struct.pack("<H", seq << 4)
        return header + bytes(body_len), seq

    def udp_broadcast(self, payload_len, direction):
        overhead = CCMP_OVERHEAD if self.ccmp else OPEN_OVERHEAD
        return self.data(b"\xff" * 6, overhead - 24 + payload_len, direction)

    def multicast(self, g, x, y, direction):
        dst = bytes([0x01, 0x00, 0x5E, g & 0x7F, x, y])
        overhead = CCMP_OVERHEAD if self.ccmp else OPEN_OVERHEAD
        return self.data(dst, overhead - 24 + 1, direction)


def beacon(bssid, ssid, channel):
    fixed = bytes(8) + struct.pack("<HH", 100, 0x0411)
    elems = bytes([0, len(ssid)]) + ssid + bytes([1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24])
    elems += bytes([3, 1, channel])
    return struct.pack("<BBH", 0x80, 0, 0) + b"\xff" * 6 + bssid + bssid + struct.pack("<H", 0) + fixed + elems


def mimo_record(length, rssi, type_class, channel):
    return b"\xff" + struct.pack("<b3xIHBB", rssi, type_class, length, channel, 0)


# ---------------------------------------------------------------- streams

def parse_bytes(text, hex_text):
    if hex_text is not None:
        return bytes.fromhex(hex_text)
    return (text or "").encode("utf-8")


def credentials(a):
    return (parse_bytes(a.ssid, a.ssid_hex), parse_bytes(a.passwd, a.passwd_hex), parse_bytes(a.token, a.token_hex))


def units(a):
    """The phone's units of one cycle: groups (g, x, y) or values."""
    if a.raw:
        if a.method == "ez":
            return [tuple(int(n, 0) for n in u.split(".")) for u in a.raw.split(",")]
        return [int(u, 0) for u in a.raw.split(",")]
    ssid, passwd, token = credentials(a)
    if a.method == "ez":
        return ez_sequence(ssid, passwd, token, a.key.encode())
    if a.method == "bclen":
        return bclen_sequence(ssid, passwd, token, bytes.fromhex(a.data_hex) if a.data_hex is not None else None)
    return airkiss_sequence(ssid, passwd, a.random, a.prefix_len)


def phone_frames(a, rng, phone):
    """One cycle of the phone's frames (with the relayed copies when asked)."""
    dirs = [0, 1] if a.both_directions and not a.mimo else [0]  # a summary record has no direction
    frames = []
    for u in units(a):
        for d in dirs:
            if a.mimo:
                frames.append(mimo_record(a.base + u, a.rssi, 3, a.channel))
                continue
            if a.method == "ez":
                f, _ = phone.multicast(u[0], u[1], u[2], d)
            else:
                f, _ = phone.udp_broadcast(a.payload_base + u, d)
            frames.append(f)
            if rng.random() < a.retries:
                frames.append(f[:1] + bytes([f[1] | 0x08]) + f[2:])  # the same frame again, retry bit set
    return frames


def noise_frames(rng, stations, count):
    """Other stations on the phone's BSS: broadcasts, multicast, mDNS."""
    out = []
    for _ in range(count):
        s = rng.choice(stations)
        kind = rng.randrange(3)
        d = rng.randrange(2)
        if kind == 0:
            f, _ = s.udp_broadcast(rng.randrange(0, 300), d)
        elif kind == 1:
            f, _ = s.data(bytes([0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB]), rng.randrange(40, 200), d)
        else:
            f, _ = s.data(bytes([0x01, 0x00, 0x5E, rng.randrange(128), rng.randrange(256), rng.randrange(256)]),
                          rng.randrange(40, 200), d)
        out.append(f)
    return out


def stream(a):
    """Frames of a whole run: beacons, then cycles of the phone's frames with
    noise mixed in and losses applied."""
    rng = random.Random(a.seed)
    random.seed(a.seed)
    phone = Station(mac(a.phone), mac(a.bssid), a.ccmp, a.seq_start)
    stations = [Station(bytes([0x02, 0x11, 0x22, 0x33, 0x44, i]), mac(a.bssid)) for i in range(3)]
    frames = []
    if a.beacons:
        frames.append(beacon(mac(a.bssid), b"air-ap", a.channel))
    for _ in range(a.cycles):
        cycle = phone_frames(a, rng, phone)
        noise = noise_frames(rng, stations, int(len(cycle) * a.noise))
        for f in noise:
            cycle.insert(rng.randrange(len(cycle) + 1), f)
        frames += [f for f in cycle if rng.random() >= a.loss]
    return frames


def write_frames(path, frames):
    with open(path, "wb") as out:
        for f in frames:
            rec = RADIOTAP + f
            out.write(struct.pack("<H", len(rec)) + rec)


def board_channel(board):
    try:
        with open(os.path.join(board, ".board", "net")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[0] == "wlan0.channel":
                    return int(parts[1])
    except OSError:
        pass
    return 1


def send(a):
    frames = stream(a)
    path = os.path.join(a.board, ".board", "packet-wlan0")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    period = 1.0 / a.rate
    deadline = time.monotonic() + a.seconds
    sent = 0
    nxt = time.monotonic()
    i = 0
    while time.monotonic() < deadline and frames:
        if a.stop_file and os.path.exists(a.stop_file):
            break
        nxt += period
        delay = nxt - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        if board_channel(a.board) != a.channel:
            continue  # the radio is elsewhere: this frame is not heard
        try:
            sock.sendto(RADIOTAP + frames[i % len(frames)], path)
            sent += 1
        except OSError:
            pass
        i += 1
    print(json.dumps({"sent": sent}), flush=True)


def capture(a):
    """EZ groups off an Ethernet interface, decoded here."""
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    sock.bind((a.iface, 0))
    sock.settimeout(0.2)
    groups = []
    result = None
    deadline = time.monotonic() + a.seconds
    print("ready", flush=True)
    last = None
    while time.monotonic() < deadline:
        if a.idle and last is not None and time.monotonic() - last > a.idle:
            break
        try:
            pkt = sock.recv(2048)
        except socket.timeout:
            continue
        if len(pkt) < 14 or pkt[0:3] != b"\x01\x00\x5e":
            continue
        last = time.monotonic()
        groups.append((pkt[3], pkt[4], pkt[5]))
        result = ez_decode(groups, a.key.encode())
        if result is not None and len(groups) >= a.min_groups:
            break
    if a.out:
        phone = Station(mac(a.phone), mac(a.bssid))
        write_frames(a.out, [phone.multicast(g, x, y, 0)[0] for g, x, y in groups])
    out = {"groups": len(groups)}
    if result is not None:
        out.update({k: v.hex() for k, v in result.items()})
    print(json.dumps(out), flush=True)
    return 0 if result is not None else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("command", choices=["values", "frames", "send", "capture"])
    p.add_argument("--method", choices=["ez", "bclen", "airkiss"], default="airkiss")
    p.add_argument("--ssid")
    p.add_argument("--passwd")
    p.add_argument("--token")
    p.add_argument("--ssid-hex")
    p.add_argument("--passwd-hex")
    p.add_argument("--token-hex")
    p.add_argument("--random", type=lambda s: int(s, 0), default=0x5A, help="AirKiss random byte")
    p.add_argument("--key", default=DEFAULT_EZ_KEY, help="EZ AES key (16 characters)")
    p.add_argument("--phone", default="02:aa:bb:cc:dd:01")
    p.add_argument("--bssid", default="02:00:00:00:0a:01")
    p.add_argument("--channel", type=int, default=6)
    p.add_argument("--ccmp", action="store_true", help="WPA2-CCMP frame overhead")
    p.add_argument("--both-directions", action="store_true", help="also the access point's relayed copies")
    p.add_argument("--mimo", action="store_true", help="MIMO summary records instead of frames")
    p.add_argument("--base", type=int, default=60, help="MIMO: length of value 0")
    p.add_argument("--rssi", type=int, default=-40)
    p.add_argument("--payload-base", type=int, default=0, help="UDP payload length of value 0")
    p.add_argument("--beacons", action="store_true", help="start with the access point's beacon")
    p.add_argument("--cycles", type=int, default=3)
    p.add_argument("--noise", type=float, default=0.0, help="noise frames per phone frame")
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--retries", type=float, default=0.0, help="share of frames sent twice")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--seq-start", type=int, help="first 802.11 sequence number of the phone")
    p.add_argument("--data-hex", help="bclen: the data bytes as sent (lengths inside not checked)")
    p.add_argument("--prefix-len", type=int, help="airkiss: the password length the prefix announces")
    p.add_argument("--raw", help="units as given: g.x.y,... for ez, values v,... otherwise")
    p.add_argument("--out")
    p.add_argument("--board", help="board root of the unit")
    p.add_argument("--rate", type=float, default=200.0, help="frames per second")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--stop-file", help="send: stop once this file exists")
    p.add_argument("--iface")
    p.add_argument("--min-groups", type=int, default=0, help="capture: keep reading up to this many groups")
    p.add_argument("--idle", type=float, default=0, help="capture: stop once no group came for this many seconds")
    a = p.parse_args()
    if a.command == "values":
        ssid, passwd, token = credentials(a)
        if a.method == "ez":
            head, s, pw, t = ez_groups(ssid, passwd, token, a.key.encode())
            cipher = ez_encrypt(passwd, a.key.encode()).hex() if passwd else ""
            print(json.dumps({"header": head, "ssid": s, "passwd": pw, "token": t, "cipher": cipher}))
        elif a.method == "bclen":
            print(json.dumps(bclen_values(ssid, passwd, token)))
        else:
            print(json.dumps(airkiss_values(ssid, passwd, a.random)))
        return 0
    if a.command == "frames":
        write_frames(a.out, stream(a))
        return 0
    if a.command == "send":
        send(a)
        return 0
    return capture(a)


if __name__ == "__main__":
    sys.exit(main())

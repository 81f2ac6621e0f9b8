#!/usr/bin/python3
"""A scripted MQTT 3.1 broker for client tests: accepts connections one after the
other on 127.0.0.1, answers CONNECT and SUBSCRIBE, then plays one scenario.

usage: script_broker.py SCENARIO LOG_FILE
SCENARIO "drip:N": on the first connection a PUBLISH header declaring N remaining
bytes, then a byte every 0.25 s; on later ones the PUBLISH "command".
Prints the listening port on stdout; appends one line per event to LOG_FILE.
"""
import socket
import struct
import sys
import time


def log(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def encode_len(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def publish(topic, payload, qos=0, msg_id=1):
    body = struct.pack(">H", len(topic)) + topic.encode()
    if qos:
        body += struct.pack(">H", msg_id)
    body += payload
    return bytes([0x30 | (qos << 1)]) + encode_len(len(body)) + body


def read_packet(conn):
    """One whole packet as (first byte, body), or None when the peer closed."""
    head = conn.recv(1)
    if not head:
        return None
    length, mult = 0, 1
    while True:
        b = conn.recv(1)
        if not b:
            return None
        length += (b[0] & 0x7F) * mult
        mult *= 128
        if not b[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head[0], body


def wait_closed(conn, path, limit=10.0):
    """Logs each packet until the client closes; answers nothing."""
    conn.settimeout(limit)
    try:
        while True:
            pkt = read_packet(conn)
            if pkt is None:
                break
            log(path, "packet %02x" % pkt[0])
    except (socket.timeout, ConnectionError):
        pass
    log(path, "closed")


def drip(conn, path, length, interval=0.25, limit=6.0):
    """A PUBLISH header declaring length remaining bytes, then one byte of them
    every interval until the client closes, for at most limit seconds."""
    conn.sendall(bytes([0x30]) + encode_len(length))
    conn.settimeout(interval)
    end = time.monotonic() + limit
    try:
        while time.monotonic() < end:
            try:
                if not conn.recv(64):
                    break
            except socket.timeout:
                conn.sendall(b"d")
    except ConnectionError:
        pass
    log(path, "closed")


def handshake(conn, path, connack=b"\x20\x02\x00\x00", suback_code=0, tail=b""):
    """CONNECT -> CONNACK, SUBSCRIBE -> SUBACK (+ tail in the same write)."""
    pkt = read_packet(conn)
    if pkt is None or pkt[0] != 0x10:
        return None
    log(path, "connect")
    conn.sendall(connack)
    if connack[3] != 0:
        return None
    pkt = read_packet(conn)
    if pkt is None or pkt[0] & 0xF0 != 0x80:
        return None
    topic_len = struct.unpack(">H", pkt[1][2:4])[0]
    topic = pkt[1][4:4 + topic_len].decode()
    log(path, "subscribe " + topic)
    conn.sendall(b"\x90\x03" + pkt[1][0:2] + bytes([suback_code]) + tail)
    return topic


def scenario(name, conn, path, index):
    """Plays scenario name on the index-th connection (from 0)."""
    if name == "refuse":
        handshake(conn, path, connack=b"\x20\x02\x00\x05")
        wait_closed(conn, path)
        return
    if name == "silent_connect":
        pkt = read_packet(conn)
        log(path, "connect" if pkt else "nothing")
        wait_closed(conn, path)
        return
    if name == "suback_fail":
        handshake(conn, path, suback_code=0x80)
        wait_closed(conn, path)
        return
    if name == "behind":
        # The topic is known from the first connection's SUBSCRIBE on; the client
        # subscribes "dev/in", so send it straight behind SUBACK in one write.
        handshake(conn, path, tail=publish("dev/in", b"behind-suback"))
        wait_closed(conn, path)
        return
    topic = handshake(conn, path)
    if topic is None:
        wait_closed(conn, path)
        return
    if name == "qos1":
        conn.sendall(publish(topic, b"qos1-message", qos=1, msg_id=0x0102))
        pkt = read_packet(conn)
        if pkt and pkt[0] == 0x40:
            log(path, "puback %d" % struct.unpack(">H", pkt[1])[0])
    elif name == "qos2":
        conn.sendall(publish(topic, b"qos2-message", qos=2, msg_id=7))
        conn.sendall(publish(topic, b"after-qos2"))
    elif name == "split":
        pkt = publish(topic, b"s" * 300)
        for part in (pkt[:2], pkt[2:3], pkt[3:200], pkt[200:]):
            conn.sendall(part)
            time.sleep(0.05)
        conn.sendall(publish(topic.upper(), b"upper-case-topic") + publish("other/topic", b"x"))
        conn.sendall(publish(topic, b"last"))
    elif name == "unexpected":
        # SUBACK and UNSUBACK while online, then a PUBLISH whose payload holds a
        # whole PUBLISH; the write ends inside the payload, just before it.
        big = publish(topic, b"<" + publish(topic, b"smuggled") + b">")
        cut = 2 + 2 + len(topic) + 1
        conn.sendall(b"\x90\x03\x00\x09\x00" + b"\xb0\x02\x00\x0a" + publish(topic, b"after-acks") + big[:cut])
        time.sleep(0.1)
        conn.sendall(big[cut:] + publish(topic, b"last"))
    elif name == "topics":
        for other in ("d", "dev/i", "DEV/I", "DEV/IN", "Dev/in", "dev/in/x", "dev/inx", "dev/i\x00"):
            conn.sendall(publish(other, other.encode()))
        conn.sendall(publish(topic, b"exact"))
    elif name == "oversize":
        # Packets over the client's limit (16 KiB), each followed by one it takes.
        conn.sendall(publish(topic, b"b" * 10000))
        time.sleep(0.1)
        conn.sendall(publish(topic, b"o" * 17000) + publish(topic, b"after-17k"))
        conn.sendall(publish(topic, b"m" * (1 << 20), qos=1) + publish(topic, b"after-1m"))
    elif name.startswith("drip:"):
        if index == 0:
            drip(conn, path, int(name[5:]))
            return
        conn.sendall(publish(topic, b"command"))
    elif name == "silent":
        pass  # answers no PINGREQ
    wait_closed(conn, path)


def main():
    name, path = sys.argv[1], sys.argv[2]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print(srv.getsockname()[1], flush=True)
    index = 0
    while True:
        conn, _ = srv.accept()
        log(path, "accept")
        with conn:
            scenario(name, conn, path, index)
        index += 1


if __name__ == "__main__":
    main()

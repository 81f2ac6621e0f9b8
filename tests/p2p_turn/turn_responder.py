#!/usr/bin/python3
"""A TURN server stand-in built on aioice's STUN codec, for cases coturn never shows.

turn_responder.py MODE USER PASSWORD  binds 127.0.0.1 on a free UDP port, prints it and
answers Allocate requests until killed. MODE:
  longrealm  challenges with a 60-byte REALM and a 100-byte NONCE, then checks that the
             second Allocate carries both whole with a digest made with MD5(user:realm:pass)
  norelay    challenges, then answers a valid Allocate without XOR-RELAYED-ADDRESS
Every check is logged to stderr; a request that fails them gets 401 again.
"""
import hashlib
import socket
import sys

from aioice import stun

REALM = "r" * 52 + ".zubo.tst"[:8]
NONCE = ("n" * 99 + "Z").encode()


def reply(sock, addr, req, cls, attrs, key=None):
    msg = stun.Message(req.message_method, cls, transaction_id=req.transaction_id)
    for name, value in attrs:
        msg.attributes[name] = value
    if key is not None:
        msg.add_message_integrity(key)
    else:
        msg.attributes["FINGERPRINT"] = stun.message_fingerprint(bytes(msg))
    sock.sendto(bytes(msg), addr)


def main():
    mode, user, password = sys.argv[1:4]
    key = hashlib.md5(("%s:%s:%s" % (user, REALM, password)).encode()).digest()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        data, addr = sock.recvfrom(4096)
        try:
            req = stun.parse_message(data)
        except ValueError as exc:
            print("unparsable: %s" % exc, file=sys.stderr, flush=True)
            continue
        if req.message_class != stun.Class.REQUEST:
            continue
        challenge = [("ERROR-CODE", (401, "Unauthorized")), ("REALM", REALM), ("NONCE", NONCE)]
        if "MESSAGE-INTEGRITY" not in req.attributes:
            reply(sock, addr, req, stun.Class.ERROR, challenge)
            continue
        try:
            stun.parse_message(data, integrity_key=key)
            ok = (req.attributes.get("REALM") == REALM and req.attributes.get("NONCE") == NONCE
                  and req.attributes.get("USERNAME") == user)
        except ValueError:
            ok = False
        print("authenticated request: %s" % ("yes" if ok else "no"), file=sys.stderr, flush=True)
        if not ok:
            reply(sock, addr, req, stun.Class.ERROR, challenge)
            continue
        attrs = [("XOR-MAPPED-ADDRESS", addr), ("LIFETIME", 600)]
        if mode == "longrealm":
            attrs.insert(0, ("XOR-RELAYED-ADDRESS", ("127.0.0.1", 50999)))
        reply(sock, addr, req, stun.Class.RESPONSE, attrs, key)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Cross-checks STUN messages with aioice's independent codec.

parse KEYHEX      reads a message in hex on stdin, checks its integrity with the key and
                  its fingerprint, prints "method class tsx" then one NAME=value per line
make KEYHEX TSX   prints in hex a Binding request with ICE attributes, integrity and
                  fingerprint made with the key
"""
import sys

from aioice import stun


def main():
    mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    if mode == "parse":
        data = bytes.fromhex(sys.stdin.read().strip())
        try:
            msg = stun.parse_message(data, integrity_key=key)
        except ValueError as exc:
            print("error: %s" % exc)
            return 1
        print("%s %s %s" % (msg.message_method.name, msg.message_class.name, msg.transaction_id.hex()))
        for name, value in msg.attributes.items():
            if isinstance(value, bytes):
                value = value.hex()
            print("%s=%s" % (name, value))
        return 0
    msg = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, transaction_id=bytes.fromhex(sys.argv[3]))
    msg.attributes["USERNAME"] = "alice:bob"
    msg.attributes["PRIORITY"] = 0x6E0001FF
    msg.attributes["ICE-CONTROLLING"] = 0x1122334455667788
    msg.attributes["USE-CANDIDATE"] = None
    msg.attributes["XOR-MAPPED-ADDRESS"] = ("2001:db8::1", 40000)
    msg.attributes["XOR-PEER-ADDRESS"] = ("192.0.2.1", 32853)
    msg.add_message_integrity(key)
    print(bytes(msg).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The test cloud's wire format against fixed vectors, its range parsing and its
fault bookkeeping; no server needed."""
import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "testcloud"))

import cloud  # noqa: E402
import faults  # noqa: E402
import wire  # noqa: E402

K = "K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k"
CONFIG_GET = {
    "pairs": [("a", "zubo.device.config.get"), ("et", "1"), ("other", '{"token":"AbCd1234","region":"AY"}'),
              ("t", "1700000000"), ("uuid", "zb1234567890abcdef"), ("v", "4.1")],
    "key": K, "body": '{"t":1700000000}',
    "query": 'a=zubo.device.config.get&et=1&other={"token":"AbCd1234","region":"AY"}&t=1700000000'
             '&uuid=zb1234567890abcdef&v=4.1&sign=503ffa9487446b80e5332f64b965be1c',
    "data": "data=709315AC16014EA30FA0E9552383DAFD1E0B8A44EC8549086082D57B0BBF9450",
}
UPGRADE_GET = {
    "pairs": [("a", "zubo.device.upgrade.get"), ("devId", "6c1234567890abcdefghij"), ("et", "1"),
              ("t", "1700000100"), ("v", "4.2")],
    "key": "0123456789abcdef", "body": '{"type":0,"t":1700000100}',
    "query": "a=zubo.device.upgrade.get&devId=6c1234567890abcdefghij&et=1&t=1700000100&v=4.2"
             "&sign=d6fde8b6154e9e0c7bab4248e80c7944",
    "data": "data=263EFD148D319FCC61781E843687F6BAC77B2B7D0B496481B9E9FAE20BF40442",
}
REPLY_PLAIN = '{"success":true,"t":1700000005,"result":{"httpUrl":"http://api.test.local/d.json"}}'


class RequestVectors(unittest.TestCase):
    def test_query_sign_and_body(self):
        for vec in (CONFIG_GET, UPGRADE_GET):
            with self.subTest(api=vec["pairs"][0][1]):
                sign = wire.query_sign(vec["pairs"], vec["key"])
                query = "&".join("%s=%s" % p for p in vec["pairs"]) + "&sign=" + sign
                self.assertEqual(vec["query"], query)
                self.assertEqual(vec["data"], wire.encrypt_body(vec["key"], vec["body"]))
                self.assertEqual(vec["body"], wire.decrypt_body(vec["key"], vec["data"]))
                pairs = wire.split_query(vec["query"])
                self.assertEqual("ok", wire.check_sign(pairs, vec["key"]))
                self.assertTrue(wire.query_in_order(pairs))

    def test_sign_verdicts(self):
        pairs = wire.split_query(CONFIG_GET["query"])
        unsigned = pairs[:-1]
        upper = unsigned + [("sign", pairs[-1][1].upper())]
        shuffled = [pairs[1], pairs[0]] + pairs[2:]
        cases = [
            ("right", pairs, K, "ok", True),
            ("wrong key", pairs, K[:-1] + "x", "bad", True),
            ("upper-case sign", upper, K, "bad", True),
            ("no sign", unsigned, K, "missing", False),
            ("two signs", pairs + [pairs[-1]], K, "bad", False),
            ("value changed", [("a", "zubo.device.config.gets")] + pairs[1:], K, "bad", True),
            ("out of order", shuffled, K, "ok", False),
        ]
        for name, given, key, verdict, in_order in cases:
            with self.subTest(name):
                self.assertEqual(verdict, wire.check_sign(given, key))
                self.assertEqual(in_order, wire.query_in_order(given))

    def test_short_key_is_filled_with_zeros(self):
        self.assertEqual(wire.aes_encrypt("abc", b"x"), wire.aes_encrypt("abc\0\0\0", b"x"))
        self.assertEqual(wire.aes_encrypt(K, b"x"), wire.aes_encrypt(K[:16], b"x"))
        self.assertNotEqual(wire.aes_encrypt(K, b"x"), wire.aes_encrypt(K[:15], b"x"))

    def test_bad_bodies_are_refused(self):
        for form in ("", "data=", "data=ZZ", "data=00", "x=" + CONFIG_GET["data"][5:],
                     "data=" + "00" * 16):
            with self.subTest(form=form):
                self.assertRaises(ValueError, wire.decrypt_body, K, form)


class ReplyVectors(unittest.TestCase):
    def test_reply_sign(self):
        sealed = wire.seal_reply(K, 1700000005, REPLY_PLAIN)
        self.assertEqual("334f5b07becd9d32", sealed["sign"])
        self.assertEqual(1700000005, sealed["t"])
        self.assertEqual(REPLY_PLAIN, wire.open_reply(K, sealed))
        plain = wire.plain_reply(1700000005, {"httpUrl": "http://api.test.local/d.json"})
        self.assertEqual(REPLY_PLAIN, wire.compact(plain))

    def test_tampered_replies_do_not_open(self):
        sealed = wire.seal_reply(K, 1700000005, REPLY_PLAIN)
        cipher = base64.b64decode(sealed["result"])
        flipped = base64.b64encode(cipher[:-1] + bytes([cipher[-1] ^ 1])).decode()
        for name, change in (("t", {"t": 1700000006}), ("sign", {"sign": sealed["sign"].upper()}),
                             ("result", {"result": flipped})):
            with self.subTest(name):
                self.assertRaises(ValueError, wire.open_reply, K, dict(sealed, **change))
        self.assertRaises(ValueError, wire.open_reply, K[:16] + "x" * 16, sealed)

    def test_upper_case_sign_fault_changes_a_sign_without_letters(self):
        # At this time the reply's sign is all digits: upper case alone leaves it right.
        t = 1700006997
        reply = wire.plain_reply(t, {"ackId": "ack-0001"})
        self.assertTrue(wire.seal_reply(K, t, wire.compact(reply))["sign"].isdigit())
        sent = json.loads(cloud.Cloud._encode(dict(reply), K, {"bad_sign": {"form": "upper"}}, t))
        right = wire.reply_sign(sent["result"], t, K)
        self.assertNotEqual(right, sent["sign"])
        self.assertEqual(right.upper(), sent["sign"])
        self.assertEqual(reply, json.loads(wire.aes_decrypt(K, base64.b64decode(sent["result"]))))

    def test_failure_reply_members(self):
        self.assertEqual({"success": False, "t": 5, "errorCode": "EXPIRE", "errorMsg": "m"},
                         wire.plain_reply(5, error="EXPIRE", error_msg="m"))
        self.assertEqual({"success": False, "t": 5, "errorCode": "EXPIRE"}, wire.plain_reply(5, error="EXPIRE"))
        self.assertEqual({"success": True, "t": 5}, wire.plain_reply(5, has_result=False))


class Ranges(unittest.TestCase):
    def test_parse_range(self):
        cases = [("bytes=0-", (0, 9)), ("bytes=3-5", (3, 5)), ("bytes=8-20", (8, 9)), ("bytes=9-9", (9, 9)),
                 ("bytes=10-", None), ("bytes=5-3", None), ("bytes=a-", None), ("bytes=-5", None),
                 ("items=0-1", None), ("bytes=0-1,3-4", None), ("bytes=3", None)]
        for value, span in cases:
            with self.subTest(value):
                self.assertEqual(span, cloud.parse_range(value, 10))


class FaultBookkeeping(unittest.TestCase):
    def test_exactly_the_next_n_calls(self):
        table = faults.Faults()
        table.add({"api": "zubo.device.active", "kind": "error", "errorCode": "X", "count": 2})
        table.add({"api": "zubo.device.active", "version": "4.1", "kind": "delay", "count": 1})
        table.add({"file": "fw.bin", "kind": "range_200", "count": 1})
        calls = [("zubo.device.reset", "4.0"), ("zubo.device.active", "1.0"), ("zubo.device.active", "4.1"),
                 ("zubo.device.active", "4.1")]
        seen = [sorted(table.take_api(api, version)) for api, version in calls]
        # The fault without a version meets every version; the other only 4.1.
        self.assertEqual([[], ["error"], ["delay", "error"], []], seen)
        self.assertEqual(["range_200"], sorted(table.take_file("fw.bin")))
        self.assertEqual({}, table.take_file("fw.bin"))

    def test_counts(self):
        for n in (1, 3, 10):
            with self.subTest(count=n):
                table = faults.Faults()
                table.add({"file": "fw.bin", "kind": "cut", "bytes": 5, "count": n})
                self.assertEqual([True] * n + [False] * 2, [bool(table.take_file("fw.bin")) for _ in range(n + 2)])
                self.assertEqual([], table.pending)

    def test_refused_specs(self):
        cases = [
            {"api": "a", "kind": "nonsense"},
            {"api": "a", "kind": "drop", "count": 0},
            {"api": "a", "kind": "drop", "count": True},
            {"kind": "drop"},
            {"api": "a", "file": "f", "kind": "drop"},
            {"api": "a", "kind": "range_200"},
            {"file": "f", "kind": "error"},
            {"api": "a", "kind": "malformed", "what": "everything"},
            {"api": "a", "kind": "bad_sign", "form": "lower"},
            {"api": "a", "kind": "cut", "bytes": -1},
            {"api": "a", "kind": "chunked", "chunk": 0},
            {"api": "a", "kind": "error", "errorCode": 5},
            {"api": "a", "kind": "chunked", "bytes": 10},
            {"api": "a", "kind": "drop", "errorMsg": "x"},
            {"api": "a", "kind": "flip"},
            {"file": "f", "kind": "flip", "at": -1},
            {"file": "f", "kind": "extra", "bytes": 0},
            {"file": "f", "kind": "short", "bytes": "3"},
            {"file": "f", "kind": "range_shift", "by": True},
        ]
        for spec in cases:
            with self.subTest(spec=spec):
                self.assertRaises(ValueError, faults.make_fault, spec)


if __name__ == "__main__":
    unittest.main()

"""The phone tool's reading of a unit's answer frame, without a unit: an answer it
opens under the local key it was given, and one sealed under another key, which it
reports as such even where the wrong key happens to leave valid padding."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "phone"))

import phone  # noqa: E402
from wire import aes_decrypt, aes_encrypt  # noqa: E402

UNIT_KEY = "a1b2c3d4e5f6g7h8"
WRONG_KEY = "0123456789abcdef"


def sealed_answer_opening_under(wrong):
    """An answer sealed under the unit's key whose decryption under wrong passes the
    padding check (about one text in 256 does)."""
    for i in range(100000):
        payload = aes_encrypt(UNIT_KEY, ('{"devId":"d1","rc":%d}' % i).encode())
        try:
            aes_decrypt(wrong, payload)
        except ValueError:
            continue
        return payload
    raise AssertionError("no such answer")


class AnswerFrame(unittest.TestCase):
    def describe(self, key, payload):
        session = phone.Session("127.0.0.1", phone.SERVER_PORT, phone.DEFAULT_CONSTS, key)
        session.use_local = True
        return session.describe({"seq": 1, "type": phone.LAN_COMMAND_TYPE, "rc": 0, "crc_ok": True,
                                 "suffix_ok": True, "payload": payload})

    def test_the_units_key_opens_the_answer_and_another_key_is_named(self):
        padded_under_wrong = sealed_answer_opening_under(WRONG_KEY)
        cases = [
            # what, key the tool is given, answer, text it reads (None: refused as a wrong key)
            ("unit's key", UNIT_KEY, aes_encrypt(UNIT_KEY, b'{"devId":"d1"}'), '{"devId":"d1"}'),
            ("wrong key, bad padding", WRONG_KEY, aes_encrypt(UNIT_KEY, b'{"devId":"d1"}'), None),
            ("wrong key, valid padding", WRONG_KEY, padded_under_wrong, None),
        ]
        for what, key, payload, text in cases:
            with self.subTest(what):
                out = self.describe(key, payload)
                self.assertTrue(out["ok"])
                if text is not None:
                    self.assertEqual(out.get("text"), text)
                    self.assertNotIn("error", out)
                else:
                    self.assertNotIn("text", out)
                    self.assertIn("a wrong local key?", out.get("error", ""))


if __name__ == "__main__":
    unittest.main()

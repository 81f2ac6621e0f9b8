"""The test cloud's frame packer/parser against fixed vectors, its refusals and
its command line; no server needed."""
import json
import os
import subprocess
import sys
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "testcloud")
sys.path.insert(0, TOOL)

import frames  # noqa: E402

K = "a1b2c3d4e5f6g7h8"
DATA = '{"dps":{"1":true}}'


class FixedVectors(unittest.TestCase):
    def test_binary_mqtt(self):
        frame, plain = frames.pack("2.2", K, DATA, protocol=5, seq=1, t=1700000000)
        self.assertEqual(plain, '{"protocol":5,"t":1700000000,"data":{"dps":{"1":true}}}')
        self.assertEqual(len(frame), 79)
        self.assertEqual(frame[:15].hex(), "322e32" + "7fb608a3" + "00000001" + "00000001")

    def test_text_mqtt(self):
        frame, plain = frames.pack("2.1", K, DATA, protocol=5, seq=1, t=1700000000)
        self.assertEqual(plain, '{"protocol":5,"t":1700000000,"data":{"dps":{"1":true}},"s":1}')
        self.assertEqual(len(frame), 107)
        self.assertEqual(frame[3:19], b"de68684a5a118552")

    def test_root_members_follow_the_envelope(self):
        cases = [("2.2", {"ackId": "a-1"}, '{"protocol":11,"t":9,"data":{},"ackId":"a-1"}'),
                 ("2.1", {"type": "reset", "n": 2}, '{"protocol":11,"t":9,"data":{},"s":4,"type":"reset","n":2}')]
        for version, root, want in cases:
            with self.subTest(version=version):
                frame, plain = frames.pack(version, K, "{}", protocol=11, seq=4, t=9, root=root)
                self.assertEqual(plain, want)
                self.assertEqual(json.loads(frames.parse(version, K, frame)["plain"])["data"], {})

    def test_lan_members_appended(self):
        cases = [("3.3", '{"a":1}', '{"a":1,"t":9}'), ("3.2", "{}", '{"t":9}'),
                 ("3.1", '{"a":{"b":2}}', '{"a":{"b":2},"t":9,"s":4}')]
        for version, data, want in cases:
            with self.subTest(version=version, data=data):
                frame, plain = frames.pack(version, K, data, seq=4, t=9)
                self.assertEqual(plain, want)
                self.assertEqual(frames.parse(version, K, frame)["plain"], want)
                if version != "3.1":
                    self.assertEqual(frame[3:7], b"\0\0\0\0")


class Refusals(unittest.TestCase):
    def test_damaged_frames(self):
        binary, _ = frames.pack("2.2", K, DATA, 5, 1, 1700000000)
        text, _ = frames.pack("2.1", K, DATA, 5, 1, 1700000000)
        bad_crc = bytearray(binary)
        bad_crc[4] ^= 1
        self.assertEqual(frames.parse("2.2", K, bytes(bad_crc))["crc"], "bad")
        self.assertEqual(frames.parse("3.3", K, bytes(bad_crc))["crc"], "unused")
        bad_sign = bytearray(text)
        bad_sign[18] = ord("x")
        self.assertEqual(frames.parse("2.1", K, bytes(bad_sign))["sign"], "bad")
        for version, frame in [("2.2", binary[:-3]), ("2.2", binary[:14]), ("2.1", text[:18]),
                               ("2.1", text[:19] + b"*" + text[20:]), ("2.2", binary[:15] + b"\0" * 16),
                               ("2.9", binary)]:
            with self.subTest(version=version, length=len(frame)):
                with self.assertRaises(frames.FrameError):
                    frames.parse(version, K, frame)
        with self.assertRaises(frames.FrameError):
            frames.pack("3.3", K, "[1]")


class CommandLine(unittest.TestCase):
    def run_tool(self, *args, stdin=""):
        return subprocess.run([sys.executable, os.path.join(TOOL, "frames.py")] + list(args), input=stdin,
                              capture_output=True, text=True)

    def test_pack_then_parse(self):
        packed = self.run_tool("pack", "--version", "3.3", "--key", K, "--t", "5", "--seq", "8", '{"x":1}')
        self.assertEqual(packed.returncode, 0)
        hex_frame, plain = packed.stdout.splitlines()
        self.assertEqual(plain, '{"x":1,"t":5}')
        parsed = self.run_tool("parse", "--version", "3.3", "--key", K, "-", stdin=hex_frame)
        self.assertEqual(json.loads(parsed.stdout)["seq"], 8)
        refused = self.run_tool("parse", "--version", "3.3", "--key", K, hex_frame[:-2])
        self.assertEqual(refused.returncode, 1)
        self.assertIn("frames:", refused.stderr)

    def test_batch(self):
        reqs = [{"op": "pack", "version": "2.2", "key": K, "json": DATA, "protocol": 5, "seq": 1, "t": 1700000000},
                {"op": "parse", "version": "2.2", "key": K, "frame": "00"}]
        out = self.run_tool("batch", stdin="\n".join(json.dumps(r) for r in reqs) + "\n")
        answers = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual(len(answers), 2)
        self.assertTrue(answers[0]["ok"])
        self.assertEqual(answers[0]["frame"][6:14], "7fb608a3")
        self.assertFalse(answers[1]["ok"])


if __name__ == "__main__":
    unittest.main()

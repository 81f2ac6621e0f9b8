"""The phone tool's DP command waits for the device's report of that DP (--report-of):
against a device on loopback that answers the command and then reports, it stops once
that DP is reported and exits 0; a report of another DP only, or none, within --wait
makes it say the device did not take the command and exit 1."""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import zlib

PHONE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "phone")
sys.path.insert(0, PHONE_DIR)

import phone  # noqa: E402  (it puts tools/testcloud on the path)
import frames  # noqa: E402

LOCAL_KEY = "a1b2c3d4e5f6g7h8"
# Seconds the tool waits for the report: short where none comes; long where one
# does, so that stopping early shows above a loaded machine's start-up time.
SHORT_WAIT = 2
LONG_WAIT = 20


def device_frame(ftype, payload, seq=0, rc=0):
    """A frame as the device sends it: a return code before the payload."""
    head = phone.PREFIX + struct.pack(">IIII", seq, ftype, len(payload) + 12, rc) + payload
    return head + struct.pack(">I", zlib.crc32(head) & 0xFFFFFFFF) + phone.SUFFIX


class Device:
    """Answers the first DP command on one connection, then sends the given reports."""

    def __init__(self, reports):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.reports = reports
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.server.accept()
        with conn:
            got = b""
            while phone.SUFFIX not in got:
                got += conn.recv(4096)
            conn.sendall(device_frame(phone.LAN_COMMAND_TYPE, b"", seq=1))
            for dps in self.reports:
                report, _ = frames.pack(phone.LAN_VERSION, LOCAL_KEY, json.dumps({"dps": dps}, separators=(",", ":")))
                conn.sendall(device_frame(phone.LAN_REPORT_TYPE, report))
            conn.recv(4096)  # until the tool closes

    def close(self):
        self.server.close()
        self.thread.join(5)


class ReportOf(unittest.TestCase):
    def test_the_command_took_only_when_its_dp_is_reported(self):
        cases = [
            # reports after the answer, exit status, words of the output
            ([{"150": True}], 0, ['\\"150\\":true']),
            ([{"151": True}, {"150": False}], 0, ['\\"150\\":false']),
            ([{"151": True}], 1, ["no report of DP 150", "did not take the command"]),
            ([], 1, ["no report of DP 150", "did not take the command"]),
        ]
        for reports, status, words in cases:
            with self.subTest(reports=reports):
                device = Device(reports)
                self.addCleanup(device.close)
                wait = LONG_WAIT if status == 0 else SHORT_WAIT
                start = time.monotonic()
                r = subprocess.run([sys.executable, os.path.join(PHONE_DIR, "phone.py"), "control", "--host",
                                    "127.0.0.1", "--port", str(device.port), "--local-key", LOCAL_KEY, "--json",
                                    '{"dps":{"150":true}}', "--wait", str(wait), "--report-of", "150"],
                                   capture_output=True, text=True, timeout=30)
                took = time.monotonic() - start
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                for word in words:
                    self.assertIn(word, r.stdout)
                if status == 0:  # it stops once the report came
                    self.assertLess(took, wait, r.stdout)


if __name__ == "__main__":
    unittest.main()

"""`make run` as a person uses it: the launcher (`unit.py run`, here without the host
link) prints its commands once the unit is online, and each runs as printed, as root,
in the folder the launcher was started in, and exits 0 (those marked "(Ctrl-C ends)"
at a Ctrl-C). Among them the LAN search hears the unit's beacon (its address, device
and activation) and the DP command turns SD recording on; without the local key or
with a wrong one the phone tool says so. The program's start and that press log no
error line of their own making: only those listed below."""
import json
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from unit_env import BUILD, SRC, wait_for
from unit import UNIT_IP

UNIT_PY = os.path.join(SRC, "tools", "unit", "unit.py")
HELP_END = "Ctrl-C stops the unit"
# "  label:  COMMAND   (comment)": a command of the help and its comment.
COMMAND = re.compile(r"^  [^:]+:\s+(\S*unit\.py .*?)(?:   \((.*)\))?$")
BUDGET = 90  # seconds a command may take (the live view takes 10)
INTERRUPT_AFTER = 2  # seconds a command that runs until a Ctrl-C runs
ACTIVATED = 2  # the beacon's "active" of a bound unit
# The program's error-level lines: the SDK's ("[... Err][file:line]") and the application's (red).
ERROR_LINE = re.compile(r" Err\]\[|\x1b\[31m")
# Error-level lines the program's own texts give in this situation: the application's
# red notes, a fresh unit's first reads of records not yet written, a wired unit's WiFi
# set-up, LAN clients and P2P sessions that end (the printed commands'), the cloud
# storage's first start; the other case's DP command under a wrong key, which decrypts
# to bad padding or, now and then, to a text without its closing brace.
EXPECTED_ERRORS = (
    "[CheckApplicationMD5] ", "[Per_CtrComData] value(", "[__ZUBO_APP_p2p_event_cb] p2p rev event cb=",
    "kvs_read fails gw_bi -901", "gw base read fails -901", "kvs_read fails gw_ai -901", "gw_ai read fails -901",
    "read local cloud encrypt key fails", "no skill_result return",
    "wifi config method do't fit", "__wf_ap_config error:-2",
    "close socket,errno:", "check userinfo error", "was close by client",
    "iot_wd_common_read fails md5_encrypt_key -901", "__check_md5_encrypt_key fail, need update from server",
    "read key_key file failed.", "iot_wd_common_read fails storage_restriction -901",
    "is too small or too large, use default",
    "padding check fails", "find last } fails",
)


class LauncherHelp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the unit needs root for its namespaces")
        cls.dir = tempfile.mkdtemp(prefix="zubo_launcher_help_")
        os.chmod(cls.dir, 0o755)  # the broker, under its own user, reads the run folder inside
        cls.lines = queue.Queue()
        cls.launcher = subprocess.Popen(
            [UNIT_PY, "--build", BUILD, "--board", "board", "run", "--fresh", "--no-host-link"],
            cwd=cls.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True, env=dict(os.environ, TMPDIR=cls.dir))
        threading.Thread(target=cls._read, daemon=True).start()
        cls.output = []
        while not cls.output or HELP_END not in cls.output[-1]:
            try:
                line = cls.lines.get(timeout=150)
            except queue.Empty:
                line = None
            if line is None:
                cls.tearDownClass()
                raise AssertionError("the launcher printed no help:\n" + "\n".join(cls.output))
            cls.output.append(line)

    @classmethod
    def _read(cls):
        for line in cls.launcher.stdout:
            cls.lines.put(line.rstrip("\n"))
        cls.lines.put(None)

    @classmethod
    def tearDownClass(cls):
        if cls.launcher.poll() is None:
            cls.launcher.stdin.write("quit\n")  # the indoor station's end ends the launcher
            cls.launcher.stdin.flush()
            try:
                cls.launcher.wait(timeout=60)
            except subprocess.TimeoutExpired:
                cls.launcher.send_signal(signal.SIGINT)
                cls.launcher.wait()
        cls.launcher.stdin.close()
        cls.launcher.stdout.close()
        if not os.environ.get("ZUBO_UNIT_KEEP"):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def commands(self):
        """(command line, comment) of each command the help prints."""
        found = [COMMAND.match(line) for line in self.output]
        return [(m.group(1), m.group(2) or "") for m in found if m]

    def run_printed(self, line, comment):
        """(exit status, output) of one printed command; None for a command that did not
        end within its budget. One that runs until a Ctrl-C gets it once it printed its
        first line (it then runs)."""
        proc = subprocess.Popen(shlex.split(line), cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)
        out = []
        reader = threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True)
        reader.start()
        interrupt = "Ctrl-C ends" in comment
        if interrupt and wait_for(lambda: out or proc.poll() is not None, BUDGET):
            time.sleep(INTERRUPT_AFTER)
            proc.send_signal(signal.SIGINT)
        try:
            status = proc.wait(timeout=BUDGET)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            status = None
        reader.join(10)
        proc.stdout.close()
        return status, "".join(out)

    def test_printed_commands_run_and_logs_are_clean(self):
        commands = self.commands()
        self.assertGreaterEqual(len(commands), 10, "\n".join(self.output))
        self.assertFalse([line for line in self.output if "viewer page in a browser" in line],
                         "a viewer address without the host link")
        dev_id = re.search(r"\(device (\w+)\)", "\n".join(self.output)).group(1)
        outputs = {}
        for line, comment in commands:
            with self.subTest(line):
                status, out = self.run_printed(line, comment)
                outputs[line] = out
                # A fresh unit's SD card holds no finished recording yet: playback says so.
                if " p2p playback " in line and status == 1:
                    self.assertIn('"error": "no recordings"', out)
                else:
                    self.assertEqual(status, 0, out)
        beacon = next(out for line, out in outputs.items() if line.endswith(" phone discover"))
        heard = [json.loads(l) for l in beacon.splitlines() if l.startswith('{"from"')]
        self.assertTrue(heard, beacon)
        self.assertEqual({k: heard[0].get(k) for k in ("from", "ip", "gwId", "active")},
                         {"from": UNIT_IP, "ip": UNIT_IP, "gwId": dev_id, "active": ACTIVATED})
        # The DP command took: the unit reports the SD-record switch on.
        dp = next(out for line, out in outputs.items() if " dp 150 true" in line)
        self.assertIn('\\"150\\":true', dp)
        with open(os.path.join(self.dir, "board", "unit.log"), errors="replace") as f:
            errors = [l for l in f if ERROR_LINE.search(l) and not any(e in l for e in EXPECTED_ERRORS)]
        self.assertEqual(errors, [])

    def test_phone_says_when_the_local_key_is_wrong_or_missing(self):
        cases = [
            # key arguments, what the answer says
            ([], "no local key given (--local-key)"),
            (["--local-key", "0123456789abcdef"], "a wrong local key?"),
        ]
        for key, words in cases:
            with self.subTest(words):
                r = subprocess.run([UNIT_PY, "--board", "board", "phone", "control", "--host", UNIT_IP, "--json",
                                    '{"dps":{"150":true}}'] + key, cwd=self.dir, capture_output=True, text=True,
                                   timeout=BUDGET)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(words, r.stdout)


if __name__ == "__main__":
    unittest.main()

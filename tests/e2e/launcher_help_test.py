"""`make run` as a person uses it: the launcher (`unit.py run`, here without the host
link) prints its commands once the unit is online, and each runs as printed, as root,
in the folder the launcher was started in, and exits 0 (those marked "(Ctrl-C ends)"
at a Ctrl-C), saving its files in the folder the help names. Among them the LAN search
hears the unit's beacon (its address, device and activation), the DP command turns SD
recording on and the playback asks for the unit's day; without the local key or with a
wrong one the phone tool says so, and bad input is named or refused. A mistyped station
command leaves the unit running; once it stops (quit, last), the commands beside it end
and say so. The program's start and those commands log no error line of their own
making: only those listed below."""
import datetime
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

from unit_env import BUILD, SRC, referring, started_by, ticks_since_boot, wait_for
from unit import UNIT_IP

UNIT_PY = os.path.join(SRC, "tools", "unit", "unit.py")
HELP_END = "Ctrl-C stops the unit"
# "  label:  COMMAND   (comment)": a command of the help and its comment.
COMMAND = re.compile(r"^  [^:]+:\s+(\S*unit\.py .*?)(?:   \((.*)\))?$")
BUDGET = 90  # seconds a command may take (the live view takes 10)
INTERRUPT_AFTER = 2  # seconds a command that runs until a Ctrl-C runs
ACTIVATED = 2  # the beacon's "active" of a bound unit
UNIT_ZONE = datetime.timedelta(hours=8)  # the test cloud's zone of the unit
STOPS_THE_UNIT = "test_commands_beside_the_unit_end_when_it_stops"  # runs last
STOPPED = "is no longer running"  # what a command beside the unit says once it stopped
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
    # The bad DP commands of the bad-input case: an unknown DP, a bool that is none.
    "DP ID 999 Invalid", "bool check fail 150",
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
    def quit(cls):
        """Stops the unit as a person does: quit at the indoor station."""
        if cls.launcher.poll() is None:
            cls.launcher.stdin.write("quit\n")  # the indoor station's end ends the launcher
            cls.launcher.stdin.flush()
            try:
                cls.launcher.wait(timeout=60)
            except subprocess.TimeoutExpired:
                cls.launcher.send_signal(signal.SIGINT)
                cls.launcher.wait()

    @classmethod
    def tearDownClass(cls):
        cls.quit()
        cls.launcher.stdin.close()
        cls.launcher.stdout.close()
        if not os.environ.get("ZUBO_UNIT_KEEP"):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def commands(self):
        """(command line, comment) of each command the help prints."""
        found = [COMMAND.match(line) for line in self.output]
        return [(m.group(1), m.group(2) or "") for m in found if m]

    def launcher_line(self, pred, timeout):
        """The launcher's next line that pred accepts, else None (the lines before it kept)."""
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                return None
            self.output.append(line)
            if pred(line):
                return line

    def start_beside(self, line):
        """A command beside the unit, started as a person does: (process, its output lines)."""
        proc = subprocess.Popen(shlex.split(line), cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)
        out = []
        proc.reader = threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True)
        proc.reader.start()
        return proc, out

    def ended(self, proc, out, timeout):
        """(exit status, output) once the command ended; status None when it did not in time."""
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            status = None
        proc.reader.join(10)
        proc.stdout.close()
        return status, "".join(out)

    def run_printed(self, line, comment):
        """(exit status, output) of one printed command; None for a command that did not
        end within its budget. One that runs until a Ctrl-C gets it once it printed its
        first line (it then runs)."""
        proc, out = self.start_beside(line)
        interrupt = "Ctrl-C ends" in comment
        if interrupt and wait_for(lambda: out or proc.poll() is not None, BUDGET):
            time.sleep(INTERRUPT_AFTER)
            proc.send_signal(signal.SIGINT)
        return self.ended(proc, out, BUDGET)

    def me(self):
        """The help's way to call the launcher's commands (unit.py --board ...)."""
        return next(line for line, _ in self.commands() if line.endswith(" board events"))[:-len(" board events")]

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
        # The playback asks for the unit's day, by which it files its recordings.
        playback = next(line for line in outputs if " p2p playback " in line)
        unit_day = (datetime.datetime.now(datetime.timezone.utc) + UNIT_ZONE).date().isoformat()
        self.assertIn(" p2p playback %s " % unit_day, playback)
        # Every file the commands saved is in the folder the help names, none where they ran.
        files = re.search(r"the files the commands save go to (\S+)/", "\n".join(self.output)).group(1)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if not n.startswith("zubo_unit_")),
                         sorted(["board", "board.stand-ins", files]))
        for name in ("live.h264", "pictures"):
            self.assertTrue(os.path.exists(os.path.join(self.dir, files, name)), name)
        with open(os.path.join(self.dir, "board", "unit.log"), errors="replace") as f:
            errors = [l for l in f if ERROR_LINE.search(l) and not any(e in l for e in EXPECTED_ERRORS)]
        self.assertEqual(errors, [])

    def test_a_mistyped_station_command_leaves_the_unit_running(self):
        self.launcher.stdin.write("bogus\n")
        self.launcher.stdin.flush()
        self.assertTrue(self.launcher_line(lambda l: "bad station command: bogus" in l, 10), "no error")
        self.assertTrue(self.launcher_line(lambda l: "station commands:" in l, 10), "no list of commands")
        self.assertIsNone(self.launcher_line(lambda l: "stopping the unit" in l, 2), "the unit stops")
        self.assertIsNone(self.launcher.poll())
        status, out = self.ended(*self.start_beside(self.me() + " board events"), BUDGET)
        self.assertEqual(status, 0, out)

    def test_bad_input_is_named_or_refused(self):
        cases = [
            # command beside the unit, exit status, words its output has
            ("board press 3", 2, ['press takes door 1 or 2, not "3"']),
            ("p2p live --seconds abc", 2, ["argument --seconds", "'abc'"]),
            ("p2p live --seconds 0", 2, ["argument --seconds", "'0'"]),
            ("dp 999 true", 1, ["no report of DP 999", "the unit did not take the command"]),
            ("dp 150 maybe", 1, ["no report of DP 150", "the unit did not take the command"]),
        ]
        for command, want, words in cases:
            with self.subTest(command):
                status, out = self.ended(*self.start_beside(self.me() + " " + command), BUDGET)
                self.assertEqual(status, want, out)
                for word in words:
                    self.assertIn(word, out)

    def test_commands_beside_the_unit_end_when_it_stops(self):
        """Runs last: it stops the unit. What each command beside it runs in the unit's
        namespaces ends with them; the command says so, and nothing keeps the namespace."""
        holder = int(re.search(r"holder pid (\d+)", "\n".join(self.output)).group(1))
        netns = os.readlink("/proc/%d/ns/net" % holder)
        waiting = [self.start_beside(self.me() + " " + command)
                   for command in ("notifications --out board.phone/stop",
                                   "phone discover --count 1000000 --timeout 600")]
        self.assertTrue(wait_for(lambda: all(out for _, out in waiting), BUDGET), "they did not start")
        self.quit()
        stopped = ticks_since_boot()
        for proc, out in waiting:
            with self.subTest(proc.args[3:]):
                status, text = self.ended(proc, out, 30)
                self.assertEqual(status, 1, text)
                self.assertIn(STOPPED, text)
        # A namespace's number is given again once it is gone: a unit started since may have it.
        self.assertEqual({pid for pid in referring({netns}) if started_by(pid, stopped)}, set())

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


def load_tests(loader, tests, pattern):
    """The case that stops the unit runs last."""
    names = sorted(loader.getTestCaseNames(LauncherHelp), key=lambda name: name == STOPS_THE_UNIT)
    return unittest.TestSuite(LauncherHelp(name) for name in names)


if __name__ == "__main__":
    unittest.main()

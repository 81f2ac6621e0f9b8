"""What the end-to-end scenarios share: a started unit for a test class, the cloud's
side of the device's MQTT topics, the board's event log and waiting with deadlines."""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("ZUBO_BUILD", os.path.join(SRC, "build", "release"))
sys.path.insert(0, os.path.join(SRC, "tools", "unit"))
sys.path.insert(0, os.path.join(SRC, "tools", "testcloud"))

import frames  # noqa: E402
from unit import CLOUD_PASSWORD, CLOUD_USER, PYTHON, Unit  # noqa: E402

MQTT_PEER = os.path.join(SRC, "tools", "testcloud", "mqtt_peer.py")
PROTO_DP_CMD = 5
PROTO_DP_REPORT = 4


def _dp(dp_id, kind, **prop):
    return {"id": dp_id, "mode": "rw", "property": dict(prop, type=kind)}


# The DP schema of the door unit's product as the cloud hands it out at activation:
# the DPs the scenarios command (lock, unlocks, SD recording) and the unit reports.
UNIT_SCHEMA = [
    _dp(148, "bool"), _dp(232, "bool"), _dp(241, "bool"), _dp(242, "bool"),
    _dp(150, "bool"), _dp(151, "enum", range=["0", "1"]),
    _dp(134, "bool"), _dp(106, "enum", range=["0", "1", "2"]), _dp(170, "bool"), _dp(104, "bool"),
    _dp(168, "bool"), _dp(110, "value", min=1, max=5, scale=0, step=1),
    _dp(231, "string", maxlen=255), _dp(239, "enum", range=["0", "1"]), _dp(240, "enum", range=["0", "1"]),
]


def wait_for(pred, timeout, step=0.1):
    """pred's first true value within timeout seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step)


class Events:
    """The simulated board's event log ("<ms> <source> <text>" lines), read on."""

    def __init__(self, root):
        self.path = os.path.join(root, ".board", "events.log")
        self.entries = []
        self._offset = 0
        self._partial = b""

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except OSError:
            return self.entries
        self._offset += len(data)
        data = self._partial + data
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            ms, source, text = (line.decode("utf-8", "replace").split(" ", 2) + ["", ""])[:3]
            if ms.isdigit():
                self.entries.append((int(ms), source, text))
        return self.entries

    def mark(self):
        return len(self.read())

    def since(self, at, source=None):
        return [e for e in self.read()[at:] if source is None or e[1] == source]

    def wait(self, source, pred, timeout, since=0):
        """The first entry of source from index since whose text satisfies pred."""
        def found():
            for e in self.since(since, source):
                if pred(e[2]):
                    return e
            return None
        return wait_for(found, timeout)


class CloudPeer:
    """The cloud on the unit's broker: a subscriber to the device's output topic whose
    frames are parsed under the local key, and a publisher of frames to the device."""

    def __init__(self, unit, topics=None):
        self.unit = unit
        self.topics = topics or ["smart/device/out/" + unit.dev_id]
        self.messages = []
        self._lock = threading.Lock()
        self._lines = queue.Queue()
        self.proc = None

    def start(self, timeout=30):
        self.proc = self.unit.spawn([PYTHON, MQTT_PEER, "--port", str(self.unit.broker_plain_port), "--user",
                                     CLOUD_USER, "--password", CLOUD_PASSWORD, "sub"] + self.topics +
                                    ["--frame-key", self.unit.local_key], name="cloud-sub",
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._pump, daemon=True).start()
        ready = wait_for(lambda: self._ready, timeout)
        if not ready:
            raise AssertionError("the cloud's subscriber did not subscribe")
        return self

    _ready = False

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").strip()
            if line == "READY":
                self._ready = True
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            frame = msg.get("frame") or {}
            try:
                msg["plain"] = json.loads(frame.get("plain", ""))
            except ValueError:
                msg["plain"] = None
            with self._lock:
                self.messages.append(msg)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if self.proc:
            self.proc.stdout.close()

    def mark(self):
        with self._lock:
            return len(self.messages)

    def since(self, at):
        with self._lock:
            return list(self.messages[at:])

    def reports(self, at):
        """The DP reports since at: a list of {dp id: value} in order."""
        out = []
        for msg in self.since(at):
            plain = msg.get("plain")
            if isinstance(plain, dict) and plain.get("protocol") == PROTO_DP_REPORT:
                dps = (plain.get("data") or {}).get("dps")
                if isinstance(dps, dict):
                    out.append(dps)
        return out

    def wait_report(self, dp, value, timeout, at=0):
        """Index (in reports(at)) of the first report of dp with value."""
        def found():
            for i, dps in enumerate(self.reports(at)):
                if dps.get(str(dp)) == value:
                    return i + 1
            return None
        i = wait_for(found, timeout)
        return None if i is None else i - 1

    def states_reported(self, at, timeout=60):
        """The application reports all its DP states (the SD status among them) once it
        sees the cloud online; from then on it answers DP commands."""
        return wait_for(lambda: any("110" in dps for dps in self.reports(at)), timeout)

    def send(self, protocol, data, timeout=30):
        """One frame of protocol to the device's command topic (QoS 1, acknowledged)."""
        r = self.unit.run([PYTHON, MQTT_PEER, "--port", str(self.unit.broker_plain_port), "--user", CLOUD_USER,
                           "--password", CLOUD_PASSWORD, "pub", "smart/device/in/" + self.unit.dev_id,
                           "--frame", json.dumps(data), "--key", self.unit.local_key, "--protocol", str(protocol)],
                          timeout=timeout)
        if r.returncode != 0:
            raise AssertionError("publish to the device failed: %s" % r.stderr)

    def dp_command(self, dps):
        self.send(PROTO_DP_CMD, {"dps": {str(k): v for k, v in dps.items()}, "devId": self.unit.dev_id})


REBOOT_STATUS = 77  # the simulated board's reboot ends the program with it


def power_on_after_reboot(unit, timeout=60):
    """Waits for the program to end by the board's reboot and starts it again on the
    same board, as the board's power-on does; True when it had rebooted."""
    if not wait_for(lambda: unit.program.poll() is not None, timeout):
        return False
    if unit.program.returncode != REBOOT_STATUS:
        return False
    unit._start_program()
    return True


class UnitCase(unittest.TestCase):
    """A test class sharing one started, provisioned and online unit (fresh board)."""

    unit = None
    peer = None
    events = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zubo_scene_")
        cls.unit = Unit(build=BUILD, board=os.path.join(cls.work, "board"), fresh=True)
        try:
            cls.unit.start()
            cls.unit.identity.update(schema_id="000000e2e", schema=UNIT_SCHEMA)
            cls.peer = CloudPeer(cls.unit).start()
            if not cls.unit.provision() or not cls.unit.wait_online():
                raise AssertionError("the unit did not come online; see %s" % cls.unit.unit_log)
            if not cls.peer.states_reported(0):
                raise AssertionError("the unit reported no DP states; see %s" % cls.unit.unit_log)
        except BaseException:
            cls.unit.stop()
            raise
        cls.events = Events(cls.unit.board_root)

    @classmethod
    def tearDownClass(cls):
        if cls.peer:
            cls.peer.stop()
        cls.unit.stop()
        if not os.environ.get("ZUBO_UNIT_KEEP"):
            subprocess.run(["rm", "-rf", cls.work])

    def unit_log(self, tail=4000):
        try:
            with open(self.unit.unit_log, errors="replace") as f:
                return f.read()[-tail:]
        except OSError:
            return ""

"""What the end-to-end scenarios share: a started unit for a test class, the cloud's
side of the device's MQTT topics, the board's event log and waiting with deadlines."""
import json
import os
import tempfile
import unittest

from unit_env import BUILD, SRC, UnitTestCase, wait_for
from unit import CLOUD_PASSWORD, CLOUD_USER, PYTHON, REBOOT_EXIT_STATUS, Unit, dps_of

MQTT_PEER = os.path.join(SRC, "tools", "testcloud", "mqtt_peer.py")
PROTO_DP_CMD = 5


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
    """The cloud on the unit's broker: the launcher's watch of the device's output
    topics read as DP reports, and a publisher of frames to the device."""

    def __init__(self, unit):
        self.unit = unit
        self.watch = None

    def start(self):
        self.watch = self.unit.watch_cloud()
        return self

    def stop(self):
        if self.watch:
            self.watch.stop()
            self.watch.proc.stdout.close()

    def mark(self):
        return self.watch.mark()

    def reports(self, at):
        """The DP reports since at: a list of {dp id: value} in order."""
        return [dps for dps in (dps_of(m) for m in self.watch.since(at)) if dps]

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


def power_on_after_reboot(unit, timeout=60):
    """Waits for the program to end by the board's reboot and starts it again on the
    same board, as the board's power-on does; True when it had rebooted."""
    if not wait_for(lambda: unit.program.poll() is not None, timeout):
        return False
    if unit.program.returncode != REBOOT_EXIT_STATUS:
        return False
    unit.start_program()
    return True


class UnitCase(UnitTestCase):
    """A test class sharing one started, provisioned and online unit (fresh board),
    the cloud answering it as a peer and the board's event log; stopped as the
    launcher's test case stops it (nothing left behind)."""

    peer = None
    events = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the unit needs root for its namespaces")
        cls.dir = cls.work = tempfile.mkdtemp(prefix="zubo_scene_")
        cls.unit = Unit(BUILD, os.path.join(cls.work, "board"), fresh=True, host_link=cls.host_link)
        try:
            cls.unit.start()
            cls.peer = CloudPeer(cls.unit).start()
            if not cls.unit.provision() or not cls.unit.wait_online():
                raise AssertionError("the unit did not come online; see %s" % cls.unit.unit_log)
            if not cls.peer.states_reported(0):
                raise AssertionError("the unit reported no DP states; see %s" % cls.unit.unit_log)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.events = Events(cls.unit.board_root)

    @classmethod
    def tearDownClass(cls):
        if cls.peer:
            cls.peer.stop()
        super().tearDownClass()

    def unit_log(self, tail=4000):
        try:
            with open(self.unit.unit_log, errors="replace") as f:
                return f.read()[-tail:]
        except OSError:
            return ""

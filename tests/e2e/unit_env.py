"""The started unit one end-to-end test module shares: its own board in a temporary
folder, provisioned and online, with the cloud watching its output topics."""
import os
import shutil
import sys
import tempfile
import time
import unittest

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("ZUBO_BUILD", os.path.join(SRC, "build", "release"))
sys.path.insert(0, os.path.join(SRC, "tools", "unit"))
sys.path.insert(0, os.path.join(SRC, "tools", "testcloud"))
__all__ = ["BUILD", "SRC", "UnitTestCase", "pids", "process_start", "referring", "started_by", "ticks_since_boot",
           "wait_for"]

from unit import Unit  # noqa: E402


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


def process_start(pid):
    """When a running process started (clock ticks since boot: a reused pid tells
    apart); None when it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else int(fields[19])


def pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def links(pid, folder):
    """The targets of the links in /proc/PID/folder (namespaces, descriptors)."""
    path = "/proc/%d/%s" % (pid, folder)
    try:
        names = os.listdir(path)
    except OSError:
        return set()
    out = set()
    for name in names:
        try:
            out.add(os.readlink(os.path.join(path, name)))
        except OSError:
            pass
    return out


def referring(namespaces):
    """The processes in one of the namespaces or holding one open."""
    return {pid for pid in pids() if (links(pid, "ns") | links(pid, "fd")) & namespaces}


def ticks_since_boot():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) * os.sysconf("SC_CLK_TCK")


def started_by(pid, ticks):
    """Whether a running process started by then (clock ticks since boot): a namespace's
    number is given again once it is gone, so only those count that were there before."""
    start = process_start(pid)
    return start is not None and start <= ticks


class UnitTestCase(unittest.TestCase):
    """setUpClass starts the unit (root only: it makes namespaces); tearDownClass stops
    it and checks that it left no process behind. host_link: the unit gets the host link."""

    unit = None
    watch = None
    host_link = False

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the unit needs root for its namespaces")
        cls.dir = tempfile.mkdtemp(prefix="zubo_e2e_unit_")
        cls.unit = Unit(BUILD, os.path.join(cls.dir, "board"), fresh=True, host_link=cls.host_link)
        try:
            cls.unit.start()
            cls.watch = cls.unit.watch_cloud()
            if not cls.unit.provision() or not cls.unit.wait_online():
                raise AssertionError("the unit did not come online; see %s" % cls.unit.unit_log)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.unit is not None:
            pids = [p.pid for _, p in cls.unit.procs]
            link = cls.unit.veth and "/sys/class/net/" + cls.unit.veth
            cls.unit.stop()
            left = [pid for pid in pids if process_start(pid) is not None]
            assert not left, "processes left: %s" % left
            assert not link or wait_for(lambda: not os.path.exists(link), 10), "host link left: %s" % link
        if not os.environ.get("ZUBO_UNIT_KEEP"):  # kept for a look at the logs
            shutil.rmtree(cls.dir, ignore_errors=True)


"""The started unit one end-to-end test module shares: its own board in a temporary
folder, provisioned and online, with the cloud watching its output topics."""
import os
import shutil
import sys
import tempfile
import unittest

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("ZUBO_BUILD", os.path.join(SRC, "build", "release"))
sys.path.insert(0, os.path.join(SRC, "tools", "unit"))
sys.path.insert(0, os.path.join(SRC, "tools", "testcloud"))
__all__ = ["BUILD", "SRC", "UnitTestCase"]

from unit import Unit  # noqa: E402


class UnitTestCase(unittest.TestCase):
    """setUpClass starts the unit (root only: it makes namespaces); tearDownClass stops
    it and checks that it left no process behind."""

    unit = None
    watch = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the unit needs root for its namespaces")
        cls.dir = tempfile.mkdtemp(prefix="zubo_e2e_unit_")
        cls.unit = Unit(BUILD, os.path.join(cls.dir, "board"), fresh=True)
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
            cls.unit.stop()
            left = [pid for pid in pids if os.path.exists("/proc/%d" % pid)
                    and not open("/proc/%d/stat" % pid).read().split()[2] == "Z"]
            assert not left, "processes left: %s" % left
        if not os.environ.get("ZUBO_UNIT_KEEP"):  # kept for a look at the logs
            shutil.rmtree(cls.dir, ignore_errors=True)


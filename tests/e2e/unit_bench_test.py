"""The unit benchmark's measures: percentiles of samples, a process's CPU time and
memory as /proc shows them, and the CPU a viewer adds."""
import os
import sys
import time
import unittest

from unit_env import SRC

sys.path.insert(0, os.path.join(SRC, "bench"))
import unit_bench  # noqa: E402

MIB = 1024


class MeasuresTest(unittest.TestCase):
    def test_percentile(self):
        cases = [
            # name, values, p, want
            ("one value", [7.0], 95, 7.0),
            ("median of an even count", [1, 2, 3, 4], 50, 2.5),
            ("unsorted input", [40, 10, 30, 20], 50, 25.0),
            ("p95 between the top ranks", list(range(1, 101)), 95, 95.05),
            ("lowest", [3, 1, 2], 0, 1),
            ("highest", [3, 1, 2], 100, 3),
        ]
        for name, values, p, want in cases:
            with self.subTest(name):
                self.assertAlmostEqual(unit_bench.percentile(values, p), want)
        with self.assertRaises(ValueError):
            unit_bench.percentile([], 50)

    def test_cpu_seconds_of_stat_text(self):
        tail = " S 1 2 3 0 -1 4194560 100 0 0 0 %d %d 9 9 20 0 12 0 500 1000 200"
        cases = [
            # name, command name, utime, stime, ticks a second, want
            ("plain name", "door_station", 250, 50, 100, 3.0),
            ("name with spaces and parentheses", "a) b (c", 7, 3, 100, 0.1),
            ("other tick rate", "x", 1000, 0, 1000, 1.0),
        ]
        for name, comm, utime, stime, hz, want in cases:
            with self.subTest(name):
                text = "4242 (%s)" % comm + tail % (utime, stime)
                self.assertAlmostEqual(unit_bench.cpu_seconds(text, hz), want)

    def test_cpu_of_a_running_process(self):
        end = time.process_time() + 0.3
        while time.process_time() < end:
            pass
        t = os.times()
        self.assertAlmostEqual(unit_bench.program_cpu(os.getpid()), t.user + t.system, delta=0.05)

    def test_memory_follows_touched_pages(self):
        rss0, pss0 = unit_bench.memory_kib(os.getpid())
        blob = b"\x01" * (64 * MIB * 1024)
        rss1, pss1 = unit_bench.memory_kib(os.getpid())
        self.assertGreaterEqual(rss1 - rss0, 60 * MIB)
        self.assertGreaterEqual(pss1 - pss0, 60 * MIB)
        self.assertLessEqual(pss1, rss1)
        del blob

    def test_cpu_per_viewer(self):
        cases = [
            # name, busy percent, idle percent, viewers, want
            ("one viewer", 40.0, 25.0, 1, 15.0),
            ("shared among five", 75.0, 25.0, 5, 10.0),
            ("no added load", 25.0, 25.0, 3, 0.0),
        ]
        for name, busy, idle, n, want in cases:
            with self.subTest(name):
                self.assertAlmostEqual(unit_bench.per_viewer(busy, idle, n), want)
        with self.assertRaises(ValueError):
            unit_bench.per_viewer(40.0, 25.0, 0)


if __name__ == "__main__":
    unittest.main()

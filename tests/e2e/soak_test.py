"""make soak: the flatness judgment on tables of samples, and a short soak of the unit
that samples the program and judges every measure."""
import os
import re
import subprocess
import sys
import unittest

from unit_env import BUILD, SRC
import soak

SOAK = os.path.join(SRC, "tools", "unit", "soak.py")


class FlatTest(unittest.TestCase):
    def test_judgment(self):
        cases = [
            # name, samples, warm-up fraction, relative, absolute, flat
            ("constant", [100] * 20, 0.2, 0.1, 0, True),
            ("noise within the tolerance", [100, 104, 98, 103, 99, 101, 102, 100] * 2, 0.0, 0.0, 5, True),
            ("steady growth", list(range(100, 140)), 0.2, 0.0, 8, False),
            ("growth within the relative tolerance", [1000 + i for i in range(40)], 0.0, 0.1, 0, True),
            ("start-up growth left to the warm-up", [10, 50, 90, 100, 100, 100, 100, 100, 100, 100], 0.3, 0.0, 1,
             True),
            ("the same start-up without a warm-up", [10, 50, 90, 100, 100, 100, 100, 100, 100, 100], 0.0, 0.0, 1,
             False),
            ("a late step", [100] * 12 + [120] * 4, 0.0, 0.0, 8, False),
            ("too few samples", [100, 100, 100], 0.0, 0.1, 0, False),
        ]
        for name, values, warmup, relative, absolute, want in cases:
            with self.subTest(name):
                self.assertEqual(soak.flat(values, warmup, relative, absolute)[0], want)


class ShortSoakTest(unittest.TestCase):
    def test_samples_and_judges_every_measure(self):
        if os.geteuid() != 0:
            self.skipTest("the unit needs root for its namespaces")
        r = subprocess.run([sys.executable, SOAK, "--build", BUILD, "--seconds", "40", "--interval", "2",
                            "--warmup", "0"], capture_output=True, text=True, timeout=600)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        samples = re.search(r"^(\d+) samples$", r.stdout, re.M)
        self.assertIsNotNone(samples, r.stdout)
        self.assertGreaterEqual(int(samples.group(1)), 4)
        verdicts = re.findall(r"^(rss_kib|fds|threads)\s+(flat|GROWS): (\d+) after warm-up, (\d+) at the end$",
                              r.stdout, re.M)
        self.assertEqual([v[0] for v in verdicts], ["rss_kib", "fds", "threads"], r.stdout)
        for measure, verdict, early, late in verdicts:
            self.assertGreater(int(early), 0, measure)
        self.assertEqual(r.returncode == 0, all(v[1] == "flat" for v in verdicts))
        self.assertNotIn(" failed: ", r.stdout)


if __name__ == "__main__":
    unittest.main()

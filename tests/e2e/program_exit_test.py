"""The program's end: on SIGINT or SIGTERM it removes its System V order queue and
exits 0; started again on the same board it is back online, already activated."""
import signal
import unittest

from unit_env import UnitTestCase


class ProgramExitTest(UnitTestCase):
    def test_stop_signals_leave_no_queue(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                queues = self.unit.queues()
                self.assertEqual(len(queues), 1, "the running program's order queue: %s" % queues)
                self.assertEqual(self.unit.stop_program(sig), 0)
                self.assertEqual(self.unit.queues(), [])
                self.unit.start_program()
                self.assertTrue(self.unit.activated())
                self.assertTrue(self.unit.wait_online(), "not online again after %s" % sig.name)


if __name__ == "__main__":
    unittest.main()

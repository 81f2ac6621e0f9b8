"""Doorbell end to end, against the program on the simulated board: a door-1 press
rings the door bus once, reports the ring DP to the cloud and sends the doorbell
notification whose picture is a JPEG of the camera's picture; when a station takes
the call up first, no notification is sent."""
import unittest

from unit_env import UnitTestCase
from scene import Doorbell, is_doorbell_event


class DoorbellTest(UnitTestCase):
    def test_press_and_take_up(self):
        bell = Doorbell(self, self.watch)
        cases = [
            # name, station takes up before the push delay ends, notification wanted
            ("taken up first", True, False),
            ("unanswered", False, True),
        ]
        for name, take_up, notified in cases:
            with self.subTest(name):
                if take_up:
                    # The station answers as soon as the ring order is on the bus.
                    self.unit.station_send("timeout 60000")
                    self.unit.station_send("expect 02 10 10 ?? ?? ?? ?? ?? ?? ?? ?? 03")
                    self.unit.station_send("takeup 0")
                    bell.ring_once()
                    bell.hang_up()
                else:
                    bell.ring_until_notified()
                events = [m for m in self.watch.messages if is_doorbell_event(m)]
                self.assertEqual(len(events), 1 if notified else 0)


if __name__ == "__main__":
    unittest.main()

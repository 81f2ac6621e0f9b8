"""The day the launcher's help gives the playback is the unit's own: the unit files its
recordings by its local day (UTC shifted by the zone the cloud gives it, an hour more
in a summer interval), which differs from the host's UTC date for part of every day."""
import datetime
import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "unit"))

import unit  # noqa: E402


def at(text):
    """POSIX seconds of a UTC time "YYYY-MM-DDTHH:MM:SS"."""
    return datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc).timestamp()


class UnitDay(unittest.TestCase):
    def test_the_units_day_under_its_zone_and_summer_intervals(self):
        summer = [[int(at("2031-03-31T16:00:00")), int(at("2031-10-26T01:00:00"))]]
        cases = [
            # cloud's time settings, UTC instant, the unit's day
            ({"stdTimeZone": "+08:00", "dstIntervals": []}, "2031-03-31T15:59:59", "2031-03-31"),
            ({"stdTimeZone": "+08:00", "dstIntervals": []}, "2031-03-31T16:00:00", "2031-04-01"),
            ({}, "2031-03-31T20:00:00", "2031-04-01"),  # no zone given: the unit's own
            ({"stdTimeZone": "-05:30", "dstIntervals": []}, "2031-04-01T05:29:59", "2031-03-31"),
            ({"stdTimeZone": "+07:00", "dstIntervals": []}, "2031-03-31T16:30:00", "2031-03-31"),
            ({"stdTimeZone": "+07:00", "dstIntervals": summer}, "2031-03-31T16:30:00", "2031-04-01"),
            ({"stdTimeZone": "+07:00", "dstIntervals": summer}, "2031-10-26T16:30:00", "2031-10-26"),
        ]
        for config, instant, day in cases:
            with self.subTest(config=config, instant=instant):
                self.assertEqual(unit.unit_day(config, at(instant)).isoformat(), day)

    def test_help_prints_the_units_day_for_the_playback(self):
        # 20:00 UTC: the host's UTC date is still the 31st, the unit's (UTC+8) the 1st.
        with tempfile.TemporaryDirectory() as folder:
            u = unit.Unit(board=os.path.join(folder, "board"))
            u.identity = {"dev_id": "6ctestdevice"}
            config = {"stdTimeZone": "+08:00", "dstIntervals": []}
            with mock.patch.object(u, "time_config", create=True, return_value=config), \
                    mock.patch.object(unit.time, "time", return_value=at("2031-03-31T20:00:00")):
                text = unit.usage_text(u)
        playback = [line for line in text.splitlines() if " p2p playback " in line]
        self.assertEqual(len(playback), 1, text)
        self.assertIn(" p2p playback 2031-04-01 ", playback[0])


if __name__ == "__main__":
    unittest.main()

"""Doorbell end to end, against the program on the simulated board: a door-1 press
rings the door bus once, reports the ring DP to the cloud and sends the doorbell
notification whose picture is a JPEG of the camera's picture; when a station takes
the call up first, no notification is sent."""
import base64
import subprocess
import tempfile
import time
import unittest

from unit_env import UnitTestCase
from unit import dps_of

STX, ETX = 0x02, 0x03
ORDER_TRIGGER = 0   # the unit's ring order on the door bus
ORDER_TAKE_OFF = 5  # the unit's end of a call
DP_RING_DOOR1 = "239"  # ring state of door 1: "0" ringing, "1" normal
DP_PICTURE_URL = "154"  # Base64 of the picture's signed address
PROTO_EVENT = 43
PRESS_MS = "1000"
# The camera's synthetic scene: colour bars (luma) across the upper two thirds.
BAR_LUMA = (235, 210, 170, 145, 106, 81, 41, 16)
LUMA_TOLERANCE = 24  # JPEG loss and studio-range rounding


def orders(frames, order, since_ms=0):
    """The unit's well-formed plain orders of that code on the bus from since_ms on."""
    return [f for ms, f in frames
            if ms >= since_ms and len(f) == 12 and f[0] == STX and f[11] == ETX and f[1] == 0x10 + order
            and f[10] == (sum(f[1:10]) & 0xFF) | 0x80]


def ring_frames(frames, door, since_ms=0):
    """The unit's ring orders for the door (0: door 1) from since_ms on."""
    return [f for f in orders(frames, ORDER_TRIGGER, since_ms) if f[2] == 0x10 + door]


def bar_lumas(jpeg):
    """(width, height, luma at the middle of each of the eight bars) of a JPEG."""
    with tempfile.NamedTemporaryFile(suffix=".jpg") as f:
        f.write(jpeg)
        f.flush()
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height", "-of", "csv=p=0", f.name],
                               capture_output=True, text=True)
        codec, width, height = probe.stdout.strip().split(",")
        assert codec == "mjpeg", codec
        width, height = int(width), int(height)
        gray = subprocess.run(["ffmpeg", "-v", "error", "-i", f.name, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                              capture_output=True, check=True).stdout
    row = height // 2  # below the moving box, inside the bars
    return width, height, [gray[row * width + width * (2 * i + 1) // 16] for i in range(8)]


class DoorbellTest(UnitTestCase):
    def releases(self):
        """How often the unit has read the door button released (the board's event log)."""
        return self.unit.board("events", "adc").stdout.count("ch2 read 0")

    def press_door1(self):
        """Presses door 1; the bus time of the press (station clock) and the cloud mark.
        Returns once the unit saw the button released again: its button thread, which
        blocks while it prepares the push, is back and takes the next press."""
        frames = self.unit.station_frames()
        mark = self.watch.mark()
        released = self.releases()
        r = self.unit.board("press", "1", PRESS_MS, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        end = time.monotonic() + 60
        while self.releases() == released and time.monotonic() < end:
            time.sleep(0.2)
        self.assertGreater(self.releases(), released, "the unit did not read the button again")
        return (frames[-1][0] if frames else 0), mark

    def wait_ring_dp(self, mark, value):
        return self.watch.wait(lambda m: dps_of(m).get(DP_RING_DOOR1) == value, 30, mark)

    def test_press_and_take_up(self):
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
                    self.ring_once()
                    self.hang_up()
                else:
                    self.ring_until_notified()
                events = [m for m in self.watch.messages if (m["plain"] or {}).get("protocol") == PROTO_EVENT]
                self.assertEqual(len(events), 1 if notified else 0)

    def hang_up(self):
        """The station hangs up; returns once the unit ended the call on the bus."""
        frames = self.unit.station_frames()
        since = frames[-1][0] + 1 if frames else 0
        self.unit.station_send("takeoff")
        end = time.monotonic() + 30
        while not orders(self.unit.station_frames(), ORDER_TAKE_OFF, since) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertTrue(orders(self.unit.station_frames(), ORDER_TAKE_OFF, since), "the call did not end")

    def ring_once(self):
        """One press: one ring order on the bus and the ring DP; the cloud mark before it."""
        bus_ms, mark = self.press_door1()
        self.assertIsNotNone(self.wait_ring_dp(mark, "0"), "no ring DP")
        self.assertTrue(self.wait_for_ring(bus_ms), "no ring on the bus")
        self.assertEqual(len(ring_frames(self.unit.station_frames(), 0, bus_ms + 1)), 1)
        return mark

    def ring_until_notified(self):
        """The unit sends no push within its hold-off after the last one (about 10 s):
        presses until one is notified, each ringing once, then checks the notification."""
        end = time.monotonic() + 90
        while True:
            mark = self.ring_once()
            event = self.watch.wait(lambda m: (m["plain"] or {}).get("protocol") == PROTO_EVENT, 5, mark)
            if event is not None or time.monotonic() > end:
                break
            self.unit.station_send("takeup 0")  # ends the call: answered and hung up
            self.hang_up()
        self.check_notification(mark)

    def wait_for_ring(self, bus_ms):
        end = time.monotonic() + 30
        while not ring_frames(self.unit.station_frames(), 0, bus_ms + 1) and time.monotonic() < end:
            time.sleep(0.1)
        return bool(ring_frames(self.unit.station_frames(), 0, bus_ms + 1))

    def check_notification(self, mark):
        event = self.watch.wait(lambda m: (m["plain"] or {}).get("protocol") == PROTO_EVENT, 60, mark)
        self.assertIsNotNone(event, "no doorbell notification")
        data = event["plain"]["data"]
        self.assertEqual(data["etype"], "doorbell")
        self.assertEqual(data["devId"], self.unit.dev_id)
        self.assertEqual(data["filename"], data["time"] + ".jpeg")
        report = self.watch.wait(lambda m: DP_PICTURE_URL in dps_of(m), 60, mark)
        self.assertIsNotNone(report, "no picture address")
        url = base64.b64decode(dps_of(report)[DP_PICTURE_URL]).decode()
        self.assertIn("/" + data["filename"] + "?", url)
        status, blob = self.unit.fetch(url)
        self.assertEqual(status, 200)
        jpeg = self.picture(blob)
        self.assertEqual(jpeg[:2], b"\xff\xd8")
        width, height, lumas = bar_lumas(jpeg)
        self.assertGreaterEqual(width, 320)
        self.assertGreaterEqual(height, 240)
        for i, (got, want) in enumerate(zip(lumas, BAR_LUMA)):
            self.assertLessEqual(abs(got - want), LUMA_TOLERANCE, "bar %d: luma %d, camera %d" % (i, got, want))

    def picture(self, blob):
        """The stored picture, decrypted when it is in the encrypted-picture format."""
        import picture
        if blob[:2] == b"\xff\xd8":
            return blob
        return picture.decrypt(blob, self.unit.identity["encrypt_key"])


if __name__ == "__main__":
    unittest.main()

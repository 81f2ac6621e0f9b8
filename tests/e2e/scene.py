"""What the end-to-end scenarios share: a started unit for a test class, the cloud's
side of the device's MQTT topics, the board's event log, door 1's button with the
ring and the doorbell notification it leads to, and waiting with deadlines."""
import base64
import glob
import json
import os
import subprocess
import tempfile
import time
import unittest
import wave

import numpy

from unit_env import BUILD, SRC, UnitTestCase, wait_for
from unit import CLOUD_PASSWORD, CLOUD_USER, PYTHON, REBOOT_EXIT_STATUS, Unit, dps_of

MQTT_PEER = os.path.join(SRC, "tools", "testcloud", "mqtt_peer.py")
PROTO_DP_CMD = 5
PROTO_EVENT = 43  # the doorbell press
STX, ETX = 0x02, 0x03
ORDER_TRIGGER = 0   # the unit's ring order on the door bus
ORDER_TAKE_OFF = 5  # the unit's end of a call
DP_RING_DOOR1 = "239"  # ring state of door 1: "0" ringing, "1" normal
DP_PICTURE_URL = "154"  # Base64 of the doorbell picture's signed address
PRESS_MS = "1000"
# The camera's synthetic scene: colour bars (luma) across the upper two thirds.
BAR_LUMA = (235, 210, 170, 145, 106, 81, 41, 16)
LUMA_TOLERANCE = 24  # JPEG loss and studio-range rounding
MIC_TONE_HZ = 1000  # what the board's microphone stand-in hears: a steady test tone
AUDIO_RATE = 8000  # the unit's microphone and the talk-back's speaker files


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


def orders(frames, order, since_ms=0):
    """The unit's well-formed plain orders of that code on the bus from since_ms on."""
    return [f for ms, f in frames
            if ms >= since_ms and len(f) == 12 and f[0] == STX and f[11] == ETX and f[1] == 0x10 + order
            and f[10] == (sum(f[1:10]) & 0xFF) | 0x80]


def ring_frames(frames, door, since_ms=0):
    """The unit's ring orders for the door (0: door 1) from since_ms on."""
    return [f for f in orders(frames, ORDER_TRIGGER, since_ms) if f[2] == 0x10 + door]


def is_doorbell_event(msg):
    return (msg["plain"] or {}).get("protocol") == PROTO_EVENT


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


class Doorbell:
    """Door 1's button of a started unit (its indoor station on a pipe), the visitor's
    presses and the station's answers, checked through a test case against a
    CloudWatch of the unit's output topics."""

    def __init__(self, case, watch):
        self.case = case
        self.unit = case.unit
        self.watch = watch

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
        self.case.assertEqual(r.returncode, 0, r.stderr)
        end = time.monotonic() + 60
        while self.releases() == released and time.monotonic() < end:
            time.sleep(0.2)
        self.case.assertGreater(self.releases(), released, "the unit did not read the button again")
        return (frames[-1][0] if frames else 0), mark

    def wait_ring_dp(self, mark, value):
        return self.watch.wait(lambda m: dps_of(m).get(DP_RING_DOOR1) == value, 30, mark)

    def wait_for_ring(self, bus_ms):
        return wait_for(lambda: ring_frames(self.unit.station_frames(), 0, bus_ms + 1), 30)

    def ring_once(self):
        """One press: one ring order on the bus and the ring DP; the bus time and the
        cloud mark before it."""
        bus_ms, mark = self.press_door1()
        self.case.assertIsNotNone(self.wait_ring_dp(mark, "0"), "no ring DP")
        self.case.assertTrue(self.wait_for_ring(bus_ms), "no ring on the bus")
        self.case.assertEqual(len(ring_frames(self.unit.station_frames(), 0, bus_ms + 1)), 1)
        return bus_ms, mark

    def hang_up(self):
        """The station hangs up; returns once the unit ended the call on the bus."""
        frames = self.unit.station_frames()
        since = frames[-1][0] + 1 if frames else 0
        self.unit.station_send("takeoff")
        self.case.assertTrue(wait_for(lambda: orders(self.unit.station_frames(), ORDER_TAKE_OFF, since), 30),
                             "the call did not end")

    def answer_and_hang_up(self):
        """The station takes the ringing call up and hangs up: the unit is idle again."""
        self.unit.station_send("takeup 0")
        self.hang_up()

    def ring_until_notified(self):
        """The unit sends no push within its hold-off after the last one (about 10 s):
        presses until one is notified, each ringing once, then checks the notification."""
        end = time.monotonic() + 90
        while True:
            _, mark = self.ring_once()
            event = self.watch.wait(is_doorbell_event, 5, mark)
            if event is not None or time.monotonic() > end:
                break
            self.answer_and_hang_up()
        self.check_notification(mark)

    def check_notification(self, mark):
        """The doorbell message since mark and its picture: a JPEG of the camera's picture
        at the signed address the unit reported."""
        event = self.watch.wait(is_doorbell_event, 60, mark)
        self.case.assertIsNotNone(event, "no doorbell notification")
        data = event["plain"]["data"]
        self.case.assertEqual(data["etype"], "doorbell")
        self.case.assertEqual(data["devId"], self.unit.dev_id)
        self.case.assertEqual(data["filename"], data["time"] + ".jpeg")
        report = self.watch.wait(lambda m: DP_PICTURE_URL in dps_of(m), 60, mark)
        self.case.assertIsNotNone(report, "no picture address")
        url = base64.b64decode(dps_of(report)[DP_PICTURE_URL]).decode()
        self.case.assertIn("/" + data["filename"] + "?", url)
        status, blob = self.unit.fetch(url)
        self.case.assertEqual(status, 200)
        jpeg = self.picture(blob)
        self.case.assertEqual(jpeg[:2], b"\xff\xd8")
        width, height, lumas = bar_lumas(jpeg)
        self.case.assertGreaterEqual(width, 320)
        self.case.assertGreaterEqual(height, 240)
        for i, (got, want) in enumerate(zip(lumas, BAR_LUMA)):
            self.case.assertLessEqual(abs(got - want), LUMA_TOLERANCE,
                                      "bar %d: luma %d, camera %d" % (i, got, want))

    def picture(self, blob):
        """The stored picture, decrypted when it is in the encrypted-picture format."""
        import picture
        if blob[:2] == b"\xff\xd8":
            return blob
        return picture.decrypt(blob, self.unit.identity["encrypt_key"])


def peak_hz(samples, rate):
    """The frequency of the strongest component of the samples."""
    x = numpy.asarray(samples, float)
    spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x))))
    return numpy.argmax(spectrum) * rate / len(x)


def write_tone(path, hz, seconds, rate=AUDIO_RATE):
    """A mono 16-bit WAV file of a tone at amplitude 12000."""
    t = numpy.arange(rate * seconds) / rate
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((numpy.sin(2 * numpy.pi * hz * t) * 12000).astype("<i2").tobytes())


def decoded_samples(path, rate):
    """An audio file of any format ffmpeg reads, as mono 16-bit samples at rate."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar",
                          str(rate), "-"], capture_output=True, check=True).stdout
    return numpy.frombuffer(raw, "<i2")


def speaker_samples(board_root):
    """Every sample the door's speaker played so far (its 8 kHz WAV files in order)."""
    samples = []
    for path in sorted(glob.glob(os.path.join(board_root, ".board", "speaker*.wav"))):
        with wave.open(path, "rb") as w:
            if w.getframerate() == AUDIO_RATE:
                samples.append(numpy.frombuffer(w.readframes(w.getnframes()), "<i2"))
    return numpy.concatenate(samples) if samples else numpy.zeros(0, "<i2")


def speaker_tone(board_root, before, seconds, timeout=30):
    """The peak frequency of up to `seconds` of sound the speaker played after its first
    `before` samples, from its first non-zero one; None when not half of that came
    within timeout. The speaker stand-in writes what it plays, in real time; the
    speaker's stop drops what is still queued, so the sound's end may be cut."""
    since = lambda: speaker_samples(board_root)[before:]
    if not wait_for(lambda: numpy.count_nonzero(since()) >= AUDIO_RATE * seconds // 2, timeout, 0.5):
        return None
    heard = since()
    heard = heard[numpy.nonzero(heard)[0][0]:][:AUDIO_RATE * seconds]
    return peak_hz(heard, AUDIO_RATE)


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

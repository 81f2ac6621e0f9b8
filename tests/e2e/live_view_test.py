"""Live view end to end: a phone's P2P session with the program on the simulated
board receives H.264 of the door camera's picture, which ffprobe and ffmpeg decode,
and the door's audio; the phone's talk-back plays on the door's speaker."""
import glob
import os
import subprocess
import tempfile
import time
import unittest
import wave

import numpy

from unit_env import UnitTestCase
from unit import PhoneSession

BAR_LUMA = (235, 210, 170, 145, 106, 81, 41, 16)  # the camera's colour bars
LUMA_TOLERANCE = 24
SECONDS = 4
TONE_HZ = 440
TALK_RATE = 8000
TALK_SECONDS = 2


def first_picture_lumas(h264):
    """(width, height, luma at the middle of each bar) of the stream's first picture."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height", "-of", "csv=p=0", h264],
                           capture_output=True, text=True)
    codec, width, height = probe.stdout.strip().split(",")
    assert codec == "h264", codec
    width, height = int(width), int(height)
    gray = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", h264, "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"], capture_output=True, check=True).stdout
    row = height // 2  # below the moving box, inside the bars
    return width, height, [gray[row * width + width * (2 * i + 1) // 16] for i in range(8)]


class LiveViewTest(UnitTestCase):
    def test_phone_receives_the_camera_and_audio(self):
        self.assertTrue(self.wait(lambda: self.unit.p2p_password() != "", 60), "no P2P password reported")
        phone = PhoneSession(self.unit.p2p_argv("session"))
        self.addCleanup(phone.close)
        self.assertIsNone(phone.start_live())
        with tempfile.TemporaryDirectory() as d:
            video, audio = os.path.join(d, "live.h264"), os.path.join(d, "live.pcm")
            media = phone.request({"op": "media", "seconds": SECONDS, "video": video, "audio": audio},
                                  SECONDS + 60)
            self.assertIsNotNone(media, "no media answer")
            self.assertEqual(media.get("depack_errors"), 0)
            self.assertGreater(len(media.get("frames", [])), SECONDS * 10, "too few frames")
            self.assertTrue(media["frames"][0].get("key"), "a live stream starts at an I frame")
            decoded = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", video, "-f", "null", "-"],
                                     capture_output=True, text=True)
            self.assertEqual(decoded.returncode, 0)
            self.assertEqual(decoded.stderr, "", "decode errors")
            width, height, lumas = first_picture_lumas(video)
            self.assertGreaterEqual(width, 320)
            self.assertGreaterEqual(height, 240)
            for i, (got, want) in enumerate(zip(lumas, BAR_LUMA)):
                self.assertLessEqual(abs(got - want), LUMA_TOLERANCE, "bar %d: luma %d, camera %d" % (i, got, want))
            self.assertGreater(len(media.get("audio", [])), 0, "no audio packets")
            self.assertGreater(os.path.getsize(audio), 0, "no audio")

    def test_phone_voice_plays_on_the_speaker(self):
        self.assertTrue(self.wait(lambda: self.unit.p2p_password() != "", 60), "no P2P password reported")
        played = self.speaker_samples()
        with tempfile.TemporaryDirectory() as d:
            voice = os.path.join(d, "voice.wav")
            t = numpy.arange(TALK_RATE * TALK_SECONDS) / TALK_RATE
            with wave.open(voice, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(TALK_RATE)
                w.writeframes((numpy.sin(2 * numpy.pi * TONE_HZ * t) * 12000).astype("<i2").tobytes())
            r = self.unit.p2p("talk", voice, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
        # The speaker stand-in writes what it plays, in real time; the speaker's stop
        # drops what is still queued, so the voice's end may be cut.
        voice_samples = lambda: self.speaker_samples()[len(played):]
        self.assertTrue(self.wait(lambda: numpy.count_nonzero(voice_samples()) >= TALK_RATE * TALK_SECONDS // 2,
                                  30), "the voice did not reach the speaker")
        heard = voice_samples().astype(float)
        heard = heard[numpy.nonzero(heard)[0][0]:][:TALK_RATE * TALK_SECONDS]
        spectrum = numpy.abs(numpy.fft.rfft(heard * numpy.hanning(len(heard))))
        peak_hz = numpy.argmax(spectrum) * TALK_RATE / len(heard)
        self.assertLessEqual(abs(peak_hz - TONE_HZ), 10, "speaker peak at %.1f Hz" % peak_hz)

    def speaker_samples(self):
        """Every sample the door's speaker played so far (its 8 kHz WAV files in order)."""
        samples = []
        for path in sorted(glob.glob(os.path.join(self.unit.board_root, ".board", "speaker*.wav"))):
            with wave.open(path, "rb") as w:
                if w.getframerate() == TALK_RATE:
                    samples.append(numpy.frombuffer(w.readframes(w.getnframes()), "<i2"))
        return numpy.concatenate(samples) if samples else numpy.zeros(0, "<i2")

    @staticmethod
    def wait(pred, timeout):
        end = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > end:
                return False
            time.sleep(0.5)
        return True


if __name__ == "__main__":
    unittest.main()

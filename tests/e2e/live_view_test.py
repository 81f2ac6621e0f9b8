"""Live view end to end: a phone's P2P session with the program on the simulated
board receives H.264 of the door camera's picture, which ffprobe and ffmpeg decode,
and the door's audio; the phone's talk-back plays on the door's speaker. The same
through the unit's relay when the direct path between phone and program is blocked."""
import os
import re
import subprocess
import tempfile
import unittest

import numpy

from scene import AUDIO_RATE, MIC_TONE_HZ, UnitCase, decoded_samples, peak_hz, speaker_samples, speaker_tone, \
    wait_for, write_tone
from unit import PhoneSession

BAR_LUMA = (235, 210, 170, 145, 106, 81, 41, 16)  # the camera's colour bars
LUMA_TOLERANCE = 24
SECONDS = 4
TONE_HZ = 440
TALK_SECONDS = 2
LIVE_LEVEL = 300  # RMS of the live audio at least (about -40 dBFS): the microphone's tone, not silence
# The P2P library's lines in the program's log: an ICE agent's checks and its connection.
ICE_CHECK = re.compile(r"ice \d+ check \d+: perform connectivity check")
ICE_CONNECTED = re.compile(r"ice \d+ state change: \w+ -> CONNECTED")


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


def text_since(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


def relay_pairs(log_text):
    """{(transport, session id): client types whose relay handshake completed} of the
    relay's event lines."""
    pairs = {}
    for line in log_text.splitlines():
        words = line.split()
        if len(words) == 4 and words[0] == "complete":
            pairs.setdefault((words[1], words[2]), set()).add(int(words[3]))
    return pairs


class LiveViewTest(UnitCase):
    """One online unit whose states are reported, so its P2P library already listens: an
    offer sent earlier is lost, and once the phone's relay session stands the phone no
    longer resends it."""

    def setUp(self):
        self.assertTrue(wait_for(lambda: self.unit.p2p_password() != "", 60, 0.5), "no P2P password reported")

    def test_phone_receives_the_camera_and_audio(self):
        self.check_live_view()

    def test_phone_voice_plays_on_the_speaker(self):
        self.check_talk()

    def test_through_the_relay_when_the_direct_path_is_blocked(self):
        self.addCleanup(self.unit.block_direct_path())
        program_mark = os.path.getsize(self.unit.unit_log)
        sessions = {"live view": self.unit.relay_tokens(), "talk-back": self.unit.relay_tokens()}
        self.check_live_view(sessions["live view"])
        self.check_talk(sessions["talk-back"])
        # Each call's relay session carried it: both peers completed their handshake on
        # one of its transports.
        with open(self.unit.relay_log) as f:
            pairs = relay_pairs(f.read())
        for name, relay in sessions.items():
            done = [pairs.get((t, relay[t + "Relay"]["sessionId"]), set()) for t in ("tcp", "udp")]
            self.assertIn({0, 1}, done, "%s: relay handshakes of (TCP, UDP): %s" % (name, done))
        # The direct path was tried and never stood.
        program = text_since(self.unit.unit_log, program_mark)
        self.assertTrue(ICE_CHECK.search(program), "the program's ICE agent sent no checks")
        self.assertFalse(ICE_CONNECTED.search(program), "the direct path connected")
        credentials = [token["credential"] for relay in sessions.values() for token in relay.values()]
        self.assertFalse([c for c in credentials if c in program], "a relay credential in the program's log")

    def check_live_view(self, relay=None):
        """A live view session (through the relay session relay when given): decodable
        H.264 of the camera's colour bars from an I frame on, and the door's audio: the
        microphone's test tone."""
        phone = PhoneSession(self.unit.p2p_argv("session", relay=relay))
        self.addCleanup(phone.close)
        self.assertIsNone(phone.start_live())
        with tempfile.TemporaryDirectory() as d:
            video, audio, wav = (os.path.join(d, name) for name in ("live.h264", "live.pcm", "live.wav"))
            media = phone.request({"op": "media", "seconds": SECONDS, "video": video, "audio": audio, "wav": wav},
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
            self.assertNotIn("wav_error", media)
            heard = decoded_samples(wav, AUDIO_RATE)
            self.assertGreaterEqual(len(heard), AUDIO_RATE, "less than a second of audio")
            self.assertGreaterEqual(numpy.sqrt(numpy.mean(heard.astype(float) ** 2)), LIVE_LEVEL, "silent audio")
            peak = peak_hz(heard, AUDIO_RATE)
            self.assertLessEqual(abs(peak - MIC_TONE_HZ), 10, "live audio peak at %.1f Hz" % peak)
        phone.close()

    def check_talk(self, relay=None):
        """The phone's talk-back, a tone, plays on the door's speaker at its pitch."""
        played = len(speaker_samples(self.unit.board_root))
        with tempfile.TemporaryDirectory() as d:
            voice = os.path.join(d, "voice.wav")
            write_tone(voice, TONE_HZ, TALK_SECONDS)
            r = self.unit.p2p("talk", voice, relay=relay, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
        heard = speaker_tone(self.unit.board_root, played, TALK_SECONDS)
        self.assertIsNotNone(heard, "the voice did not reach the speaker")
        self.assertLessEqual(abs(heard - TONE_HZ), 10, "speaker peak at %.1f Hz" % heard)


if __name__ == "__main__":
    unittest.main()

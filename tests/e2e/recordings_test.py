"""Cloud recording of the whole unit: the cloud orders full-time storage, the unit
uploads slices of the door camera's stream to the object store, and the slices read
as the phone app reads them: frame records whose I frames and audio decrypt under the
media key, video that decodes frame for frame and audio that carries the microphone's
test tone."""
import base64
import json
import os
import struct
import subprocess
import unittest

import numpy
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from scene import AUDIO_RATE, MIC_TONE_HZ, UnitCase, peak_hz, wait_for

MEDIA_KEY = "Rk3dW8qZ5mT1xB7n"
# The cloud recording format's IV of every encrypted record.
SLICE_IV = bytes([0x9b, 0x27, 0xe0, 0x4c, 0x5a, 0x13, 0xd8, 0xf6, 0xe1, 0xc0, 0x7b, 0x45, 0xa2, 0x96, 0x8d, 0x3f])
P_FRAME, I_FRAME, AUDIO = 0, 1, 3
PROTO_STORAGE_ORDER = 300
SLICES = 3
SD_RECORD_ON, SD_RECORD_MODE = 150, 151
CMD_PLAYBACK_QUERY, CMD_PLAYBACK_CTRL = 3, 7


def decrypt(data):
    if not data or len(data) % 16:
        raise ValueError("ciphertext of %d bytes" % len(data))
    dec = Cipher(algorithms.AES(MEDIA_KEY.encode()), modes.CBC(SLICE_IV)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()


def records(slice_bytes):
    """[(type, timestamp ms, plain bytes)] of one slice; ValueError when it does not read."""
    out, at = [], 0
    while at < len(slice_bytes):
        if len(slice_bytes) - at < 24:
            raise ValueError("cut record head at %d" % at)
        kind, size, ms, _pts = struct.unpack_from("<IIQQ", slice_bytes, at)
        at += 24
        body = slice_bytes[at:at + size]
        if len(body) != size:
            raise ValueError("cut record at %d" % at)
        at += size
        if kind not in (P_FRAME, I_FRAME, AUDIO):
            raise ValueError("record type %d" % kind)
        out.append((kind, ms, body if kind == P_FRAME else decrypt(body)))
    return out


def nal_types(annex_b):
    """The NAL unit types of Annex B bytes."""
    types, at = set(), annex_b.find(b"\0\0\1")
    while 0 <= at < len(annex_b) - 3:
        types.add(annex_b[at + 3] & 0x1F)
        at = annex_b.find(b"\0\0\1", at + 3)
    return types


class Recordings(UnitCase):

    def media_objects(self):
        objects = self.unit.cloud({"cmd": "objects"})["objects"]
        prefix = "/media/" + self.unit.dev_id + "/"
        return sorted(k for k in objects if prefix in k and not k.endswith(".jpg"))

    def test_full_time_slices_decrypt_and_play(self):
        device = self.unit.cloud({"cmd": "get_device", "dev_id": self.unit.dev_id})["device"]
        storage = device["storage"]
        storage["MediaStor"] = dict(storage["MediaStor"], mode="alltime")
        device.update(storage=storage, media_key=MEDIA_KEY)
        self.assertTrue(self.unit.cloud({"cmd": "device", "device": device}).get("ok"))
        before = set(self.media_objects())
        self.peer.send(PROTO_STORAGE_ORDER, {"action": "store", "storeMode": "alltime"})
        fresh = wait_for(lambda: [k for k in self.media_objects() if k not in before][:SLICES + 1]
                         if len(set(self.media_objects()) - before) > SLICES else None, 180, 1)
        self.assertTrue(fresh, "no slices uploaded: %s\n%s" % (self.media_objects(), self.unit_log()))
        video = b""
        video_frames = 0
        audio = b""
        last_ms = -1
        for key in fresh[:SLICES]:
            data = self.unit.cloud({"cmd": "object", "key": key})["data"]
            recs = records(base64.b64decode(data))
            self.assertTrue(recs, key)
            self.assertEqual(recs[0][0], I_FRAME, "%s begins with its I frame" % key)
            for kind, ms, plain in recs:
                if kind == AUDIO:
                    audio += plain
                    continue
                # Parameter sets may come as records of their own, before the picture's.
                self.assertGreaterEqual(ms, last_ms, "%s: video in time order" % key)
                last_ms = ms
                video_frames += bool(nal_types(plain) & {1, 5})
                self.assertTrue(plain.startswith(b"\0\0\0\1") or plain.startswith(b"\0\0\1"), key)
                video += plain
        # The audio records: 8 kHz 16-bit mono PCM, a second at least.
        self.assertGreaterEqual(len(audio), 2 * AUDIO_RATE, "the slices carry the microphone's audio")
        peak = peak_hz(numpy.frombuffer(audio[:len(audio) // 2 * 2], "<i2"), AUDIO_RATE)
        self.assertLessEqual(abs(peak - MIC_TONE_HZ), 10, "audio peak at %.1f Hz" % peak)
        path = os.path.join(self.work, "cloud.h264")
        with open(path, "wb") as f:
            f.write(video)
        r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "json", path],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        stream = json.loads(r.stdout)["streams"][0]
        self.assertEqual(stream["codec_name"], "h264")
        self.assertEqual(int(stream["nb_read_frames"]), video_frames, stream)
        self.assertEqual((stream["width"], stream["height"]), (1280, 720))


    def p2p_session(self, requests, timeout=120):
        """One phone P2P session: the requests in order; the answers (one per request)."""
        r = self.unit.p2p("session", input="".join(json.dumps(q) + "\n" for q in requests), timeout=timeout)
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        self.assertTrue(lines and lines[0].get("connected"), "%s\n%s" % (r.stdout, r.stderr))
        return lines[1:]

    def test_sd_playback_of_a_motion_recording(self):
        # Event recording: the camera's moving scene is motion.
        at = self.peer.mark()
        self.peer.dp_command({SD_RECORD_ON: True, SD_RECORD_MODE: "0"})
        self.assertIsNotNone(self.peer.wait_report(SD_RECORD_ON, True, 20, at))
        dvr = os.path.join(self.unit.board_root, ".board", "sdcard", "DVR")

        def closed():
            for dirpath, _, names in os.walk(dvr):
                done = sorted(n for n in names if n.endswith(".mp4") and "_" in n)
                if done:
                    return os.path.basename(dirpath), done[0]
            return None
        found = wait_for(closed, 180, 1)
        self.assertTrue(found, "no motion recording on the card\n" + self.unit_log())
        day, name = found
        year, month, mday = int(day[:4]), int(day[4:6]), int(day[6:])
        video = os.path.join(self.work, "playback.h264")
        answers = self.p2p_session([
            {"op": "login"},
            {"op": "cmd", "cmd": CMD_PLAYBACK_QUERY, "sub": 1, "req": 1, "words": [0, year, month, mday]},
            {"op": "answer", "timeout": 10},
        ])
        words = answers[-1].get("words") or []
        self.assertGreaterEqual(len(words), 5, answers)
        count = words[4]
        self.assertGreater(count, 0, "the day's recordings: %s" % words)
        # Each recording as (type 0, start, end).
        spans = [tuple(words[5 + 3 * i:8 + 3 * i]) for i in range(count)]
        _, start, end = spans[0]
        self.assertLessEqual(start, end, spans)
        answers = self.p2p_session([
            {"op": "login"},
            {"op": "cmd", "cmd": CMD_PLAYBACK_CTRL, "req": 2, "words": [0, 0, start, end, start]},
            {"op": "answer", "timeout": 10},
            {"op": "media", "seconds": 20, "video": video, "until_frames": 10},
        ])
        media = answers[-1]
        self.assertTrue(media.get("ok"), media)
        self.assertGreater(len(media["frames"]), 0, "no playback frames")
        self.assertEqual(media["depack_errors"], 0)
        r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "json", video], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        stream = json.loads(r.stdout)["streams"][0]
        self.assertEqual(stream["codec_name"], "h264")
        self.assertGreater(int(stream["nb_read_frames"]), 0)

if __name__ == "__main__":
    unittest.main()

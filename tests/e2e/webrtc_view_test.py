"""The browser viewer watches the whole unit as a person does from the host: headless
Chromium on the host loads the page from the unit's page server at the address the
launcher prints (the host's loopback, forwarded to the unit's namespace), connects to
the unit's broker over websockets as the app's user, the cloud's relay carries its
WebRTC offer to the unit and the answer back, and the page decodes the door camera's
video and hears its audio, the door microphone's test tone, over the host link; two
viewers one after the other; and as a person uses the page there (a secure context,
where the browser grants the page its microphone): its Watch button shows the door
camera (a screenshot is kept), Talk sends the browser's microphone, a tone, to the
door's speaker, Hang up ends the session."""
import os
import re
import unittest

from PIL import Image

from scene import MIC_TONE_HZ, UnitCase, speaker_samples, speaker_tone, wait_for, write_tone
from unit import UNIT_IP, VIEWER_BROKER_URL, VIEWER_PASSWORD, VIEWER_STUN_URL, VIEWER_USER, ViewerPage, usage_text

DECODED_FRAMES = 50
LIVE = re.compile(r"^live: (\d+) frames")
PRINTED_PAGE = re.compile(r"^  viewer page in a browser: (\S+)", re.M)
# The browser's microphone, heard on the door's speaker: a tone apart from the door
# microphone's own.
PAGE_MIC_HZ = 600
TALK_SECONDS = 2


def at(obj, *path, default=None):
    for name in path:
        if not isinstance(obj, dict) or name not in obj:
            return default
        obj = obj[name]
    return obj


class WebRtcView(UnitCase):
    host_link = True

    def test_page_decodes_video_and_receives_audio(self):
        log = os.path.join(self.work, "page.log")
        page = ViewerPage(self.unit, log, from_host=True)
        try:
            self.assertTrue(page.ready(), "the page did not load; see %s" % log)
            page.call("viewerConnect", {"url": VIEWER_BROKER_URL, "user": VIEWER_USER,
                                        "password": VIEWER_PASSWORD, "device": self.unit.dev_id,
                                        "prefix": "viewer"})
            # The host's own candidates are its default route's address, not the host
            # link's; the unit's STUN server gives the page the address the unit sees.
            stun = [{"urls": VIEWER_STUN_URL}]
            for sid in ("view1", "view2"):
                with self.subTest(session=sid):
                    self.unit.cloud_log(clear=True)
                    page.call("viewerStart", {"sid": sid, "mic": False, "token": stun, "iceServers": stun})
                    last = {}

                    def playing():
                        last["stats"] = page.call("viewerSummary", sid)
                        s = last["stats"]
                        return (at(s, "video", "framesDecoded", default=0) >= DECODED_FRAMES and
                                at(s, "audioIn", "packetsReceived", default=0) > 0)
                    self.assertTrue(wait_for(playing, 90, 0.5), "%s\n%s" % (last.get("stats"), self.unit_log()))
                    stats = last["stats"]
                    # The sub stream of the door camera, over DTLS-SRTP.
                    self.assertEqual((at(stats, "video", "frameWidth"), at(stats, "video", "frameHeight")),
                                     (640, 360))
                    self.assertEqual(at(stats, "transport", "dtlsState"), "connected")
                    self.assertTrue(at(stats, "transport", "srtpCipher"), stats)
                    self.assertEqual(at(stats, "audioIn", "mimeType"), "audio/PCMU")
                    sound = page.call("viewerSound", {"sid": sid})
                    self.assertLessEqual(abs(sound["hz"] - MIC_TONE_HZ), 10, sound)
                    self.assertEqual(at(stats, "candidatePair", "remote"), UNIT_IP, stats)
                    relayed = [e for e in self.unit.cloud_log(clear=True) if e.get("type") == "relay"]
                    kinds = [(e.get("direction"), e.get("kind")) for e in relayed]
                    self.assertEqual(kinds.count(("in", "offer")), 1, kinds)
                    self.assertEqual(kinds.count(("out", "answer")), 1, kinds)
                    page.call("viewerClose", sid)
        finally:
            page.close()

    def test_person_watches_talks_and_hangs_up(self):
        log = os.path.join(self.work, "person.log")
        printed = PRINTED_PAGE.search(usage_text(self.unit))
        self.assertTrue(printed, usage_text(self.unit))
        self.assertEqual(printed.group(1), self.unit.page_url)
        mic = os.path.join(self.work, "mic.wav")
        write_tone(mic, PAGE_MIC_HZ, TALK_SECONDS)
        page = ViewerPage(self.unit, log, from_host=True, mic=mic)
        try:
            self.assertTrue(page.ready(), "the page did not load; see %s" % log)
            shown = {name: page.call("text", name) for name in ("device", "broker", "stun", "status", "problem")}
            self.assertEqual(shown, {"device": self.unit.dev_id, "broker": VIEWER_BROKER_URL,
                                     "stun": VIEWER_STUN_URL, "status": "not connected", "problem": ""})
            page.call("click", "watch")
            last = {}

            def live():
                last.update(status=page.call("text", "status"), problem=page.call("text", "problem"))
                found = LIVE.match(last["status"])
                return found and int(found.group(1)) >= DECODED_FRAMES
            self.assertTrue(wait_for(live, 90, 0.5), "%s\n%s" % (last, self.unit_log()))
            shot = os.path.join(self.work, "person.png")
            r = page.call("rect", "live")

            def colours_shown():
                self.assertTrue(page.call("screenshot", shot))
                with Image.open(shot) as image:
                    video = image.convert("RGB").crop((r["x"], r["y"], r["x"] + r["width"], r["y"] + r["height"]))
                    return len(video.quantize(64).getcolors())
            # The camera's colour bars, not the empty element's one colour. A loaded
            # browser may paint the element some time after its decoder counted frames.
            self.assertTrue(wait_for(lambda: colours_shown() > 6, 15, 0.5), shot)
            played = len(speaker_samples(self.unit.board_root))
            page.call("click", "talk")
            self.assertTrue(wait_for(lambda: page.call("text", "status").endswith(", talking") or
                                     page.call("text", "problem"), 30, 0.5))
            self.assertEqual(page.call("text", "problem"), "")
            heard = speaker_tone(self.unit.board_root, played, TALK_SECONDS)
            self.assertIsNotNone(heard, "the browser's microphone did not reach the speaker")
            self.assertLessEqual(abs(heard - PAGE_MIC_HZ), 10, "speaker peak at %.1f Hz" % heard)
            page.call("click", "hangup")
            self.assertEqual(page.call("text", "status"), "connected to the broker")
            self.assertEqual(page.call("text", "problem"), "")
        finally:
            page.close()


if __name__ == "__main__":
    unittest.main()

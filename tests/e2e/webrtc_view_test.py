"""The browser viewer watches the whole unit as a person does from the host: headless
Chromium on the host loads the page from the unit's page server over the host link,
connects to the unit's broker over websockets as the app's user, the cloud's relay
carries its WebRTC offer to the unit and the answer back, and the page decodes the door
camera's video and receives its audio over the host link; two viewers one after the
other."""
import os
import unittest

from scene import UnitCase, wait_for
from unit import UNIT_IP, VIEWER_BROKER_URL, VIEWER_PASSWORD, VIEWER_STUN_URL, VIEWER_USER, ViewerPage

DECODED_FRAMES = 50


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
                    self.assertEqual(at(stats, "candidatePair", "remote"), UNIT_IP, stats)
                    relayed = [e for e in self.unit.cloud_log(clear=True) if e.get("type") == "relay"]
                    kinds = [(e.get("direction"), e.get("kind")) for e in relayed]
                    self.assertEqual(kinds.count(("in", "offer")), 1, kinds)
                    self.assertEqual(kinds.count(("out", "answer")), 1, kinds)
                    page.call("viewerClose", sid)
        finally:
            page.close()


if __name__ == "__main__":
    unittest.main()

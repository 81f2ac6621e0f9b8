"""Faults around a running unit: the broker restarts, the cloud is away for 30 s (a
visitor rings meanwhile), the cable is pulled and plugged back. After each the unit is
back by itself (online, answering the phone) and no stored data is lost. One unit is
shared; each case ends with the unit recovered."""
import hashlib
import json
import os
import subprocess
import time
import unittest

from scene import DP_PICTURE_URL, CloudPeer, Doorbell, UnitCase, is_doorbell_event, power_on_after_reboot, \
    ring_frames, wait_for
from unit import dps_of

CLOUD_AWAY_SECONDS = 30
LOG_SEQ_TOPIC = "log/log_seq/"
DOORBELL_UPLOAD_FAILED = "10:upload_err"  # the doorbell's ending entry: its picture was not stored
SD_RECORD_ON, SD_RECORD_MODE = 150, 151


def text_of(msg):
    return bytes.fromhex(msg["payload"]).decode("utf-8", "replace")


def card_files(root):
    """The recordings and pictures on the card: relative path -> SHA-256."""
    card = os.path.join(root, ".board", "sdcard")
    out = {}
    for folder in ("DVR", "DCIM"):
        for dirpath, _, names in os.walk(os.path.join(card, folder)):
            for name in names:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    out[os.path.relpath(path, card)] = hashlib.sha256(f.read()).hexdigest()
    return out


def open_recording(root):
    """The recording being written (HHMMSS.mp4, renamed HHMMSS_HHMMSS.mp4 when closed), else None."""
    for path in card_files(root):
        name = os.path.basename(path)
        if path.startswith("DVR") and name.endswith(".mp4") and "_" not in name:
            return path
    return None


def closed_recordings(root):
    return {k: v for k, v in card_files(root).items() if k.startswith("DVR") and "_" in os.path.basename(k)}


class UnitFaults(UnitCase):

    def stand_in(self, name):
        for n, proc in self.unit.procs:
            if n == name and proc.poll() is None:
                return proc
        return None

    def answers_phone(self, timeout=60):
        """A DP command from the cloud is carried out and echoed."""
        def round_trip():
            at = self.peer.mark()
            try:
                self.peer.dp_command({241: True})
            except AssertionError:
                return False
            return self.peer.wait_report(241, True, 5, at) is not None
        return wait_for(round_trip, timeout, 0.5)

    def restart_peer(self):
        self.peer.stop()
        type(self).peer = CloudPeer(self.unit).start()

    def connected_since(self, offset):
        """The broker's log from offset shows the unit's client connecting."""
        try:
            with open(self.unit.broker_log, "rb") as f:
                f.seek(offset)
                return (" as %s (" % self.unit.dev_id).encode() in f.read()
        except OSError:
            return False

    def test_broker_restart(self):
        broker = self.stand_in("mosquitto")
        self.assertIsNotNone(broker)
        conf = os.path.join(self.unit.run_dir, "broker", "mosquitto.conf")
        broker.terminate()
        broker.wait(timeout=10)
        offset = os.path.getsize(self.unit.broker_log)
        self.unit.spawn(["mosquitto", "-c", conf], name="mosquitto", stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(wait_for(lambda: self.connected_since(offset), 120),
                        "the unit did not reconnect\n" + self.unit_log())
        self.assertTrue(self.unit.wait_online(30))
        self.restart_peer()
        self.assertTrue(self.answers_phone(), self.unit_log())

    def test_cloud_away_30s(self):
        self.assertIsNotNone(self.stand_in("cloud"))
        self.unit.stop_cloud()
        away_until = time.monotonic() + CLOUD_AWAY_SECONDS
        # The MQTT side needs no cloud API: the phone is answered while the cloud is away.
        self.assertTrue(self.answers_phone(), self.unit_log())
        self.press_while_cloud_away()
        time.sleep(max(0.0, away_until - time.monotonic()))
        self.unit.start_cloud()
        self.assertTrue(self.unit.wait_online(60))
        # The cloud API serves the unit again: the cloud's upgrade request makes it ask
        # for its firmware (none offered), and the answer is a success.
        self.unit.cloud_log(clear=True)

        def asked():
            self.peer.send(15, {"firmwareType": 0})
            return wait_for(lambda: [e for e in self.unit.cloud_log(clear=False)
                                     if e.get("api") == "zubo.device.upgrade.get"], 10, 0.5)
        calls = wait_for(asked, 60, 0)
        self.assertTrue(calls, "the unit did not reach the cloud again\n" + self.unit_log())
        self.assertEqual(calls[-1].get("sign"), "ok", calls[-1])
        self.assertEqual(calls[-1].get("answer"), "success", calls[-1])
        self.assertTrue(self.answers_phone(), self.unit_log())
        # The next visitor's press is notified with the picture again.
        Doorbell(self, self.peer.watch).ring_until_notified()

    def press_while_cloud_away(self):
        """Door 1 pressed with the cloud's API and storage away and the broker up: the
        bus rings once, the ring DP and the press message reach the cloud, and the
        picture that cannot be stored is dropped, its failure reported on the unit's
        log-sequence topic; the unit goes on serving."""
        logs = self.unit.watch_cloud(LOG_SEQ_TOPIC + self.unit.dev_id)
        try:
            bell = Doorbell(self, self.peer.watch)
            bus_ms, mark = bell.ring_once()
            event = self.peer.watch.wait(is_doorbell_event, 30, mark)
            self.assertIsNotNone(event, "no press message over MQTT\n" + self.unit_log())
            self.assertEqual(event["plain"]["data"]["etype"], "doorbell")
            failure = logs.wait(lambda m: DOORBELL_UPLOAD_FAILED in text_of(m), 60)
            self.assertIsNotNone(failure, "no report of the failed picture upload\n" + self.unit_log())
            self.assertTrue(text_of(failure).startswith("notify | "), text_of(failure))
            self.assertIsNone(self.unit.program.poll(), self.unit_log())
            self.assertEqual(len(ring_frames(self.unit.station_frames(), 0, bus_ms + 1)), 1)
            self.assertFalse([m for m in self.peer.watch.since(mark) if DP_PICTURE_URL in dps_of(m)],
                             "a picture address without a stored picture")
            bell.answer_and_hang_up()
            self.assertTrue(self.answers_phone(), self.unit_log())
        finally:
            logs.stop()

    def test_cable_out_and_in(self):
        # Pulled for longer than the unit's checks of the link: it reboots to look for
        # a network; plugged back, the next start is wired again and online.
        zubo_dir = os.path.join(self.unit.board_root, "DeviceInfo", "zubo")
        records = {"zubo_user.db", "zubo_user.db_bak", "zubo_enckey.db"}  # the device records' store
        self.assertLessEqual(records, set(os.listdir(zubo_dir)))
        at = self.events.mark()
        self.assertEqual(self.unit.board("cable", "out").returncode, 0)
        self.assertIsNotNone(self.events.wait("link", lambda t: t == "eth0 down", 10, at))
        ended = wait_for(lambda: self.unit.program.poll() is not None, 60)
        self.assertIsNotNone(ended, "the unit did not react to the cable\n" + self.unit_log())
        self.assertEqual(self.unit.board("cable", "in").returncode, 0)
        at_msg = self.peer.mark()
        self.assertTrue(power_on_after_reboot(self.unit), "status %s\n%s" % (self.unit.program.returncode,
                                                                             self.unit_log()))
        # Still activated: online with its stored records, no provisioning.
        self.assertTrue(self.unit.wait_online(120), self.unit_log())
        self.assertTrue(self.peer.states_reported(at_msg), self.unit_log())
        self.assertLessEqual(records, set(os.listdir(zubo_dir)), "stored records kept")
        self.assertTrue(self.answers_phone(), self.unit_log())


    def sd_record(self, on):
        at = self.peer.mark()
        self.peer.dp_command({SD_RECORD_ON: on, SD_RECORD_MODE: "1"})  # mode 1: all the time
        self.assertIsNotNone(self.peer.wait_report(SD_RECORD_ON, on, 20, at))

    def playable(self, path):
        r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "json", path], capture_output=True, text=True)
        streams = json.loads(r.stdout or "{}").get("streams", [])
        return r.returncode == 0 and streams and streams[0].get("codec_name") == "h264" and \
            int(streams[0].get("nb_read_frames", 0)) > 0

    def test_card_pulled_during_recording(self):
        root = self.unit.board_root
        card = os.path.join(root, ".board", "sdcard")
        # One recording made and closed, then the next one running when the card goes.
        self.sd_record(True)
        self.assertTrue(wait_for(lambda: open_recording(root), 60), "no recording started\n" + self.unit_log())
        self.sd_record(False)
        self.assertTrue(wait_for(lambda: closed_recordings(root) and not open_recording(root), 30))
        kept = closed_recordings(root)
        self.sd_record(True)
        self.assertTrue(wait_for(lambda: open_recording(root), 60), "no recording started\n" + self.unit_log())
        at = self.events.mark()
        self.assertEqual(self.unit.board("card", "out").returncode, 0)
        self.assertIsNotNone(self.events.wait("mount", lambda t: t.startswith("umount"), 30, at),
                             "the card was not let go\n" + self.unit_log())
        self.assertTrue(wait_for(lambda: not open_recording(root), 30), "the recording did not stop")
        self.assertEqual(self.unit.board("card", "in").returncode, 0)
        self.assertIsNotNone(self.events.wait("mount", lambda t: t.startswith("mount /dev/mmcblk0p1"), 60, at),
                             "the card was not mounted again\n" + self.unit_log())
        # Recording goes on onto the card; what was stored before is unchanged, and
        # every closed recording plays.
        self.assertTrue(wait_for(lambda: open_recording(root), 60), "recording did not resume\n" + self.unit_log())
        self.sd_record(False)
        self.assertTrue(wait_for(lambda: not open_recording(root), 30))
        now = closed_recordings(root)
        for path, digest in kept.items():
            self.assertEqual(now.get(path), digest, path)
        self.assertGreaterEqual(len(now), len(kept) + 2, now)
        for path in now:
            self.assertTrue(self.playable(os.path.join(card, path)), path)
        self.assertTrue(self.answers_phone(), self.unit_log())

if __name__ == "__main__":
    unittest.main()

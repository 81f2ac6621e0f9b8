"""The phone acts on the whole unit through the cloud: unlock by DP command, a firmware
upgrade offered by the cloud (verified and tampered images), and a factory reset
followed by a new provisioning. One unit is shared; the reset runs last."""
import hashlib
import os
import random
import unittest

from scene import UnitCase, power_on_after_reboot, wait_for

DOOR_RELAY = {1: 0x20, 2: 0x80}  # shift-register bits of the door relays
UNLOCK_ORDER = 0x1D              # order 13 on the bus, offset 0x10
RELAY_SECONDS = 5
IMAGE_PATH = "dev/QX410KP_APP.bin"
UPGRADE_SCRIPT = "/dev/upgrade.sh"
MEDIA_DOWN = "rmmod mi_ao"
MEDIA_UP = "insmod /customer/ko/nvp6124b.ko"
FW_FILE = "fw_e2e.bin"
STATUS_API = "zubo.device.upgrade.status.update"
STATUS_FAILED = 4


def first(cmds, prefix, start=0):
    """Index of the first command from start that begins with prefix, else -1."""
    for i in range(start, len(cmds)):
        if cmds[i].startswith(prefix):
            return i
    return -1


def failure_reported(calls):
    """Whether the test cloud's log entries hold the unit's report of a failed upgrade."""
    return any(e.get("api") == STATUS_API and (e.get("body") or {}).get("upgradeStatus") == STATUS_FAILED
               for e in calls)


def hc595_value(text):
    """The byte of a shift-register write entry ("write 2c"), else None."""
    words = text.split()
    return int(words[1], 16) if len(words) == 2 and words[0] == "write" else None


class PhoneActions(UnitCase):

    def test_1_unlock_by_dp_command(self):
        # dp, door, whether the unit's own relay is driven, the unlock state DP reported
        cases = [
            {"dp": 148, "door": 1, "relay": True, "state_dp": 241},   # lock DP: relay 5 s and the bus order
            {"dp": 241, "door": 1, "relay": False, "state_dp": None},  # door-1 unlock: the bus order only
            {"dp": 242, "door": 2, "relay": False, "state_dp": None},  # door-2 unlock: the bus order only
        ]
        for c in cases:
            with self.subTest(dp=c["dp"]):
                at_event = self.events.mark()
                at_msg = self.peer.mark()
                self.peer.dp_command({c["dp"]: True})
                # The order goes out on the bus with the door as its first value.
                prefix = "station rx 02 %02x %02x" % (UNLOCK_ORDER, 0x10 + c["door"] - 1)
                frame = self.events.wait("serial", lambda t: t.startswith(prefix), 20, at_event)
                self.assertIsNotNone(frame, "no unlock order on the bus\n" + self.unit_log())
                # The command is echoed back to the cloud.
                self.assertIsNotNone(self.peer.wait_report(c["dp"], True, 20, at_msg),
                                     "no echo of DP %d: %s" % (c["dp"], self.peer.reports(at_msg)))
                bit = DOOR_RELAY[c["door"]]
                writes = [(ms, hc595_value(t)) for ms, _, t in self.events.since(at_event, "hc595")
                          if hc595_value(t) is not None]
                if not c["relay"]:
                    self.assertFalse(any(v & bit for _, v in writes), "relay switched: %s" % writes)
                    continue
                on = self.events.wait("hc595", lambda t: (hc595_value(t) or 0) & bit, 10, at_event)
                self.assertIsNotNone(on, "the door relay was not switched on")
                on_index = self.events.read().index(on)
                off = self.events.wait("hc595", lambda t: hc595_value(t) is not None and not hc595_value(t) & bit,
                                       RELAY_SECONDS * 4, on_index)
                self.assertIsNotNone(off, "the door relay stayed on")
                held = (off[0] - on[0]) / 1000.0
                self.assertGreaterEqual(held, RELAY_SECONDS - 0.1)
                self.assertLess(held, RELAY_SECONDS * 3)
                # The unlock state DP goes true, then false when the relay drops.
                first = self.peer.wait_report(c["state_dp"], True, 10, at_msg)
                self.assertIsNotNone(first, "unlock state not reported: %s" % self.peer.reports(at_msg))
                self.assertIsNotNone(self.peer.wait_report(c["state_dp"], False, 10, at_msg + first),
                                     "unlock state not cleared: %s" % self.peer.reports(at_msg))

    # ---- firmware upgrade -----------------------------------------------------------

    def offer_firmware(self, image):
        path = os.path.join(self.work, FW_FILE)
        with open(path, "wb") as f:
            f.write(image)
        answer = self.unit.cloud({"cmd": "file", "name": FW_FILE, "path": path})
        self.assertTrue(answer.get("ok"), answer)
        device = self.unit.cloud({"cmd": "get_device", "dev_id": self.unit.dev_id})["device"]
        device["firmware"] = [{"type": 0, "file": FW_FILE, "version": "9.9.9"}]
        self.assertTrue(self.unit.cloud({"cmd": "device", "device": device}).get("ok"))

    def commands_since(self, at):
        return [t for _, _, t in self.events.since(at, "cmd")]

    def run_upgrade(self):
        """Asks the unit to upgrade; the commands it ran until the upgrade step ran or
        the media came back without it."""
        at = self.events.mark()
        self.peer.send(15, {"firmwareType": 0})

        def settled():
            cmds = self.commands_since(at)
            down = first(cmds, MEDIA_DOWN)
            return cmds if down >= 0 and first(cmds, MEDIA_UP, down) >= 0 else None
        cmds = wait_for(settled, 120, 0.2)
        self.assertIsNotNone(cmds, "the upgrade did not settle\n" + self.unit_log())
        return cmds

    def test_2_firmware_upgrade(self):
        image = random.Random(48).randbytes(256 * 1024 + 7)
        script = os.path.join(self.unit.board_root, "customer", "upgrade.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n")
        self.offer_firmware(image)
        cases = [
            {"what": "verified", "fault": None, "runs": True},
            {"what": "one bit changed in transit", "fault": {"kind": "flip", "at": 1000, "count": 20},
             "runs": False},
            {"what": "cut short", "fault": {"kind": "short", "bytes": 4096, "count": 20}, "runs": False},
        ]
        for c in cases:
            with self.subTest(c["what"]):
                self.assertTrue(self.unit.cloud({"cmd": "clear_faults"}).get("ok"))
                if c["fault"]:
                    self.assertTrue(self.unit.cloud(dict(c["fault"], cmd="fault", file=FW_FILE)).get("ok"))
                target = os.path.join(self.unit.board_root, IMAGE_PATH)
                if os.path.exists(target):
                    os.remove(target)
                self.unit.cloud_log(clear=True)
                cmds = self.run_upgrade()
                calls = self.unit.cloud_log(clear=True)
                gets = [e for e in calls if e.get("type") == "file"]
                self.assertTrue(gets, "the image was not fetched")
                if c["fault"]:
                    self.assertTrue(all(c["fault"]["kind"] in str(e.get("faults")) for e in gets), gets)
                down = first(cmds, MEDIA_DOWN)
                up = first(cmds, MEDIA_UP, down)
                self.assertGreaterEqual(down, 0, "the media system is taken down first")
                if c["runs"]:
                    self.assertTrue(down < cmds.index(UPGRADE_SCRIPT) < up, cmds)
                    with open(target, "rb") as f:
                        self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(image).hexdigest())
                else:
                    self.assertNotIn(UPGRADE_SCRIPT, cmds, "a refused image reached the upgrade step")
                    self.assertEqual(first(cmds, "cp /customer/upgrade.sh"), -1, cmds)
                    self.assertFalse(os.path.exists(target), "the refused image was kept")
                    # The job ends with its failure report, after the media came back:
                    # an offer before that end is refused as one more at once.
                    self.assertTrue(failure_reported(calls) or
                                    wait_for(lambda: failure_reported(self.unit.cloud_log(clear=True)), 60, 0.2),
                                    "no failure report")
                # Either way the unit goes on (no script replaced it here) and stays online.
                self.assertTrue(self.unit.wait_online(60))
        self.unit.cloud({"cmd": "clear_faults"})

    # ---- reset --------------------------------------------------------------------

    def test_3_reset_from_phone_then_provision_again(self):
        zubo_dir = os.path.join(self.unit.board_root, "DeviceInfo", "zubo")
        self.assertTrue(os.listdir(zubo_dir), "an activated unit keeps its records")
        # The cloud forgets the activation of a device it resets.
        device = self.unit.cloud({"cmd": "get_device", "dev_id": self.unit.dev_id})["device"]
        self.assertTrue(self.unit.cloud({"cmd": "device", "device": dict(device, activated=False)}).get("ok"))
        self.peer.send(11, {"type": "reset_factory"})
        # The unit clears its records and reboots.
        at_msg = self.peer.mark()
        self.assertTrue(power_on_after_reboot(self.unit), "the unit did not reboot\n" + self.unit_log())
        self.assertEqual(os.listdir(zubo_dir), [], "the device records are cleared")
        for name in ("RoomInfo.conf", "PushInfo.conf", "Channel.conf"):
            self.assertFalse(os.path.exists(os.path.join(self.unit.board_root, "DeviceInfo", name)), name)
        # Back in provisioning: a new token brings it online again.
        self.assertTrue(self.unit.provision(), "provisioning after the reset\n" + self.unit_log())
        self.assertTrue(self.unit.wait_online(), self.unit_log())
        self.assertTrue(self.peer.states_reported(at_msg), self.unit_log())
        at_msg = self.peer.mark()
        self.peer.dp_command({241: True})
        self.assertIsNotNone(self.peer.wait_report(241, True, 20, at_msg))


if __name__ == "__main__":
    unittest.main()

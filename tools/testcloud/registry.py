"""The cloud's device registry: each entry is one device with its identity (uuid, auth
key, product key, binding tokens), what activation hands out (device id, secret and
local keys, schema) and the cloud-side answers of the other calls. Entries are plain
dicts; the caller holds the cloud's lock."""
import copy
import secrets

REQUIRED = ("uuid", "auth_key", "dev_id", "sec_key", "local_key")

DEFAULT_SCHEMA = [{"id": 1, "mode": "rw", "type": "obj", "property": {"type": "bool"}}]


def _defaults():
    return {
        "product_key": "",
        "tokens": [],            # binding tokens activation accepts; empty: any
        "schema_id": "000000001",
        "schema": copy.deepcopy(DEFAULT_SCHEMA),
        "skill_result": None,    # "skillResult" of the activation answer, when set
        "wx_app_id": None,       # "wxAppId"/"wxDevId" of the activation answer, when set
        "wx_dev_id": None,
        "activated": False,
        "state": "ok",           # delete status: "ok", "removed" or "reset"
        "firmware": [],          # {"type", "file", "version"[, "sub_id"][, "silent"][, "https"]}
        "timers": [],
        "dynamic_config": {"config": {"stdTimeZone": "+08:00", "dstIntervals": []}, "ackId": "ack-0001"},
        "storage": {},           # storage configuration by type ("MediaStor", "Motion")
        "restriction": {"storage": {"mtu": 1048576}, "videoLongestTime": 600},
        "encrypt_key": secrets.token_hex(8),
        "token": "tok" + secrets.token_hex(8),
        "certificates": {},      # Base64 certificate text by domain
    }


def make_device(spec):
    """A registry entry from a spec dict; ValueError when a required member is missing."""
    missing = [k for k in REQUIRED if not isinstance(spec.get(k), str) or not spec.get(k)]
    if missing:
        raise ValueError("device needs " + ", ".join(missing))
    device = _defaults()
    device.update(copy.deepcopy(spec))
    return device


class Registry:
    def __init__(self):
        self.devices = []

    def add(self, spec):
        """Adds a device or replaces the one with the same uuid or device id."""
        device = make_device(spec)
        self.devices = [d for d in self.devices
                        if d["uuid"] != device["uuid"] and d["dev_id"] != device["dev_id"]]
        self.devices.append(device)
        return device

    def load(self, data):
        """Adds the devices of a registry document {"devices": [...]}."""
        for spec in data.get("devices", []):
            self.add(spec)

    def by_uuid(self, uuid):
        return next((d for d in self.devices if d["uuid"] == uuid), None)

    def by_dev_id(self, dev_id):
        return next((d for d in self.devices if d["dev_id"] == dev_id), None)

"""The cloud's relay between a viewer app's plain JSON topics and a device's frames.

The app publishes {"header", "msg"} objects to "<prefix>/<dev_id>/302" (P2P
signalling) and "<prefix>/<dev_id>/312" (module messages); the relay packs each as
the "data" of a frame of that protocol under the device's local key and publishes
it to "smart/device/in/<dev_id>". An offer's msg "auth" is filled as the cloud does:
Base64(HMAC-SHA256(key = P2P password + ":" + local key, message = dev_id)), the
password being the last one the device reported (ipc.password.update). Frames the
device publishes to "smart/device/out/<dev_id>" and "/av/moto/+/d/<dev_id>" go back
to "<prefix>/<dev_id>/out" as their plain "data" object. paho (python3-paho-mqtt).
"""
import base64
import hashlib
import hmac
import json
import threading

import frames

AUTH_FAULTS = ("", "wrong", "short")


def auth_value(password, local_key, dev_id):
    key = (password + ":" + local_key).encode()
    return base64.b64encode(hmac.new(key, dev_id.encode(), hashlib.sha256).digest()).decode()


def spoil(auth, fault):
    """The auth value with the fault applied: one character changed, or one left off."""
    if fault == "wrong" and auth:
        return ("B" if auth[0] == "A" else "A") + auth[1:]
    if fault == "short":
        return auth[:-1]
    return auth


class Relay:
    def __init__(self, cloud, broker, user, password, dev_id, prefix, version):
        import paho.mqtt.client as mqtt

        self.cloud, self.dev_id, self.prefix, self.version = cloud, dev_id, prefix, version
        self.auth_fault = ""
        host, port = broker.rsplit(":", 1)
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id="cloud-relay-" + dev_id, protocol=mqtt.MQTTv311)
        if user:
            self.client.username_pw_set(user, password)
        topics = [("%s/%s/302" % (prefix, dev_id), 0), ("%s/%s/312" % (prefix, dev_id), 0),
                  ("smart/device/out/" + dev_id, 1), ("/av/moto/+/d/" + dev_id, 1)]
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topics)
        self.client.on_subscribe = lambda c, u, mid, granted: subscribed.set()
        self.client.on_message = self._on_message
        self.client.connect(host, int(port), keepalive=30)
        self.client.loop_start()
        if not subscribed.wait(20):
            self.close()
            raise ValueError("relay: no subscription at the broker")

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def _device(self):
        with self.cloud.lock:
            device = self.cloud.registry.by_dev_id(self.dev_id)
            return dict(device) if device else None

    def _log(self, **entry):
        with self.cloud.lock:
            self.cloud._log(dict(entry, type="relay"))

    def _on_message(self, client, userdata, msg):
        device = self._device()
        if device is None:
            return
        if msg.topic.startswith(self.prefix + "/"):
            self._to_device(device, msg)
        else:
            self._to_app(device, msg)

    def _to_device(self, device, msg):
        protocol = int(msg.topic.rsplit("/", 1)[1])
        try:
            data = json.loads(msg.payload)
            kind = data["header"]["type"]
        except (ValueError, KeyError, TypeError):
            self._log(direction="in", protocol=protocol, error="not a message")
            return
        if protocol == 302 and kind == "offer" and isinstance(data.get("msg"), dict):
            passwords = device.get("uploads", {}).get("p2p_password") or [""]
            auth = auth_value(passwords[-1], device["local_key"], self.dev_id) if passwords[-1] else ""
            data["msg"]["auth"] = spoil(auth, self.auth_fault)
        frame, _ = frames.pack(self.version, device["local_key"], json.dumps(data, separators=(",", ":")), protocol)
        self.client.publish("smart/device/in/" + self.dev_id, frame, qos=1)
        body = data.get("msg") if isinstance(data.get("msg"), dict) else {}
        self._log(direction="in", protocol=protocol, kind=kind, sessionid=data["header"].get("sessionid")
                  or data["header"].get("sessionId"), auth_fault=self.auth_fault if kind == "offer" else "",
                  candidate=body.get("candidate"))

    def _to_app(self, device, msg):
        try:
            plain = json.loads(frames.parse(self.version, device["local_key"], msg.payload)["plain"])
            data = plain["data"]
        except (frames.FrameError, ValueError, KeyError, TypeError):
            self._log(direction="out", topic=msg.topic, error="not a frame of the device")
            return
        if not isinstance(data, dict):
            return
        self.client.publish("%s/%s/out" % (self.prefix, self.dev_id), json.dumps(data, separators=(",", ":")), qos=0)
        header = data.get("header") if isinstance(data.get("header"), dict) else {}
        body = data.get("msg") if isinstance(data.get("msg"), dict) else {}
        self._log(direction="out", topic=msg.topic, protocol=plain.get("protocol"), kind=header.get("type"),
                  sessionid=header.get("sessionid"), candidate=body.get("candidate"))


def command(cloud, msg):
    """Control command "relay": starts the device's relay (once) and sets its auth
    fault; {"topics": the app's topics}."""
    fault = msg.get("auth_fault", "")
    if fault not in AUTH_FAULTS:
        raise ValueError("auth_fault is one of %s" % ", ".join(repr(f) for f in AUTH_FAULTS))
    dev_id = msg["dev_id"]
    relays = cloud.__dict__.setdefault("relays", {})
    if dev_id not in relays:
        relays[dev_id] = Relay(cloud, msg["broker"], msg.get("user", ""), msg.get("password", ""), dev_id,
                               msg.get("prefix", "viewer"), msg.get("version", "2.2"))
    relay = relays[dev_id]
    relay.auth_fault = fault
    base = "%s/%s/" % (relay.prefix, dev_id)
    return {"topics": {"signalling": base + "302", "module": base + "312", "out": base + "out"}}

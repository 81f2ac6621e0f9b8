"""The cloud's side of a device MQTT session, over paho (python3-paho-mqtt, MQTT
3.1.1) on a test broker:

    mqtt_peer.py --port P --user U --password W sub TOPIC... [--flow-key KEY]
                 [--frame-key KEY --version V]
        subscribes, prints "READY" once subscribed, then one JSON line per message:
        {"topic", "qos", "payload": hex[, "flow": parsed flow frame or {"error"}]
        [, "frame": parsed cloud frame (frames.parse) or {"error"}]} until stopped
        (SIGTERM).
    mqtt_peer.py --port P --user U --password W pub TOPIC [--qos Q] (--hex H | --frame JSON
        --key KEY [--version 2.2] [--protocol N] [--root JSON])
        publishes one message (a frame packed by frames.py with --frame; --root adds
        the members of a JSON object to the envelope) and exits 0 once it is sent
        (QoS 1: acknowledged).

    mqtt_peer.py --port P --user U --password W pubs --requests FILE
        publishes one message per JSON line read from FILE (a FIFO, say):
        {"topic", "qos" (1), "hex" | "frame", "key", "version" (2.2), "protocol", "root"},
        printing "SENT" once each is sent (QoS 1: acknowledged), until end of file.
"""
import argparse
import json
import sys

# paho resolves SRV records with dnspython when that is installed; the peer never
# asks it to, and the import would cost half a second of every start.
sys.modules.setdefault("dns.resolver", None)
import paho.mqtt.client as mqtt  # noqa: E402

import frames


def connect(a):
    c = mqtt.Client(client_id=a.client_id, protocol=mqtt.MQTTv311)
    c.username_pw_set(a.user, a.password)
    c.connect(a.host, a.port, keepalive=30)
    return c


def sub(a):
    if a.flow_key or a.frame_key:
        # The cipher's backend loads on first use, which takes most of a second on a
        # loaded machine: loaded before READY, the first message prints as soon as the rest.
        frames.aes_decrypt("warm", frames.aes_encrypt("warm", b""))
    c = connect(a)

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            print("REFUSED %d" % rc, flush=True)
            sys.exit(1)
        client.subscribe([(t, 1) for t in a.topic])

    def on_subscribe(client, userdata, mid, granted):
        print("READY", flush=True)

    def on_message(client, userdata, msg):
        out = {"topic": msg.topic, "qos": msg.qos, "payload": msg.payload.hex()}
        if a.flow_key:
            try:
                out["flow"] = frames.parse_flow(a.flow_key, msg.payload)
            except (frames.FrameError, ValueError) as e:
                out["flow"] = {"error": str(e)}
        if a.frame_key:
            try:
                out["frame"] = frames.parse(a.version, a.frame_key, msg.payload)
            except (frames.FrameError, ValueError) as e:
                out["frame"] = {"error": str(e)}
        print(json.dumps(out), flush=True)

    c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
    c.loop_forever()


def payload_of(req):
    if req.get("frame") is not None:
        payload, _ = frames.pack(req.get("version") or "2.2", req["key"], req["frame"], req.get("protocol") or 0, 0,
                                 root=req.get("root"))
        return payload
    return bytes.fromhex(req["hex"])


def pub(a):
    payload = payload_of({"frame": a.frame, "key": a.key, "version": a.version, "protocol": a.protocol,
                          "root": json.loads(a.root) if a.root else None, "hex": a.hex})
    c = connect(a)
    c.loop_start()
    info = c.publish(a.topic, payload, qos=a.qos)
    info.wait_for_publish()
    c.disconnect()
    c.loop_stop()
    return 0


def pubs(a):
    c = connect(a)
    c.loop_start()
    with open(a.requests) as requests:
        for line in requests:
            if not line.strip():
                continue
            req = json.loads(line)
            info = c.publish(req["topic"], payload_of(req), qos=req.get("qos", 1))
            info.wait_for_publish()
            print("SENT", flush=True)
    c.disconnect()
    c.loop_stop()
    return 0


def main():
    ap = argparse.ArgumentParser(description="cloud side of a device MQTT session")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--client-id", default="")
    sp = ap.add_subparsers(dest="cmd", required=True)
    s = sp.add_parser("sub")
    s.add_argument("topic", nargs="+")
    s.add_argument("--flow-key")
    s.add_argument("--frame-key")
    s.add_argument("--version", default="2.2")
    p = sp.add_parser("pub")
    p.add_argument("topic")
    p.add_argument("--qos", type=int, default=1)
    p.add_argument("--hex")
    p.add_argument("--frame")
    p.add_argument("--key")
    p.add_argument("--version", default="2.2")
    p.add_argument("--protocol", type=int, default=0)
    p.add_argument("--root")
    m = sp.add_parser("pubs")
    m.add_argument("--requests", required=True)
    a = ap.parse_args()
    return {"sub": sub, "pub": pub, "pubs": pubs}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())

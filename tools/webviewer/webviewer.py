#!/usr/bin/python3
"""A browser viewer of the device: headless Chromium (the page index.html) offers a
WebRTC session to the device and its signalling travels over MQTT as the cloud
carries it (protocol 302 frames on the device's topics).

  webviewer.py --broker H:P --device ID --key KEY --out F [--stun H:P] [--auth V] [--mic WAV]
               [--no-rtx] [--pad-offer BYTES] [--seconds S] [--timeout S]
               [--answerer device|aiortc --video F.h264]

The offer asks for audio both ways and video from the device; trickled candidates
follow it. --stun names the device's STUN server in the offer's "token", --auth is the
offer's "auth" value; --mic plays
the WAV as the page's microphone; --no-rtx offers video without retransmission;
--pad-offer adds low-priority candidate lines on unroutable addresses until the offer
text exceeds BYTES. Once a frame is decoded the session runs S seconds more, and ends
sooner when the connection fails, the device disconnects or --timeout passes; then the
viewer says "disconnect".
With --answerer aiortc an aiortc peer in this process answers the same page instead
of the device, sending the H.264 file's frames as they stand.

Writes F: {"ok", "error", "offer_bytes", "answered", "answer", "stats": the page's last
summary, "max_ice": furthest ICE state seen, "dtls_states": DTLS states seen, "reports":
the device's "report" infos, "disconnect": the device's "disconnect" msg or null}.
"""
import argparse
import asyncio
import fractions
import json
import os
import queue
import random
import string
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testcloud"))

import frames  # noqa: E402
from webrtc_peer import page_call, start_chromium  # noqa: E402

PROTOCOL_RTC = 302
ICE_ORDER = ["new", "checking", "connected", "completed"]


def device_candidate_to_browser(line):
    """The device sends SDP attribute lines; addIceCandidate takes the bare value."""
    line = line.strip()
    return line[2:] if line.startswith("a=") else line


def pad_offer(sdp, size):
    """The offer with extra host candidates (lowest priority, unroutable addresses)
    added until it is longer than size bytes."""
    lines = sdp.rstrip("\r\n").split("\r\n")
    extra = []
    n = 0
    while len(sdp) + sum(len(x) + 2 for x in extra) <= size:
        n += 1
        extra.append("a=candidate:%d 1 udp 1 198.18.%d.%d %d typ host" % (9000 + n, n // 250, n % 250 + 1, 40000 + n))
    return "\r\n".join(lines + extra) + "\r\n"


class Inbox:
    """Signalling messages for the viewer, taken one at a time."""

    def __init__(self):
        self.inbox = queue.Queue()

    def poll(self, timeout):
        try:
            return self.inbox.get(timeout=timeout)
        except queue.Empty:
            return None


class MqttSignalling(Inbox):
    """The cloud's side of the device's protocol 302 messages on the broker."""

    def __init__(self, broker, device, key, version, peer_id, session_id):
        import paho.mqtt.client as mqtt

        super().__init__()
        self.device, self.key, self.version = device, key, version
        self.peer_id, self.session_id = peer_id, session_id
        subscribed = threading.Event()
        host, port = broker.rsplit(":", 1)
        self.client = mqtt.Client(client_id="viewer-" + session_id, protocol=mqtt.MQTTv311)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("smart/device/out/" + device, 1)
        self.client.on_subscribe = lambda c, u, mid, granted: subscribed.set()
        self.client.on_message = self._on_message
        self.client.connect(host, int(port), keepalive=30)
        self.client.loop_start()
        if not subscribed.wait(20):
            raise TimeoutError("broker subscription")

    def _on_message(self, client, userdata, msg):
        try:
            plain = json.loads(frames.parse(self.version, self.key, msg.payload)["plain"])
        except (frames.FrameError, ValueError, KeyError):
            return
        data = plain.get("data") if isinstance(plain, dict) else None
        if plain.get("protocol") != PROTOCOL_RTC or not isinstance(data, dict):
            return
        header = data.get("header") or {}
        if header.get("to") == self.peer_id and header.get("sessionid") == self.session_id:
            self.inbox.put(data)

    def send(self, kind, msg):
        message = {"header": {"from": self.peer_id, "to": self.device, "sessionid": self.session_id,
                              "type": kind, "trace_id": "webviewer-" + self.session_id}, "msg": msg}
        frame, _ = frames.pack(self.version, self.key, json.dumps(message, separators=(",", ":")), PROTOCOL_RTC)
        self.client.publish("smart/device/in/" + self.device, frame, qos=1).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def h264_file_track(path):
    """A video track giving the Annex B file's access units as they stand, one every
    40 ms (25 fps) from the first request, as the device sends them."""
    import av
    from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

    class H264FileTrack(MediaStreamTrack):
        kind = "video"

        def __init__(self):
            super().__init__()
            with av.open(path, format="h264") as container:
                self.units = [bytes(p) for p in container.demux(video=0) if p.size]
            self.index = 0
            self.start = None

        async def recv(self):
            if self.index >= len(self.units):
                self.stop()
                raise MediaStreamError
            self.start = self.start or time.monotonic()
            wait = self.start + self.index * 0.04 - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            packet = av.Packet(self.units[self.index])
            packet.pts = self.index * 3600
            packet.time_base = fractions.Fraction(1, 90000)
            self.index += 1
            return packet

    return H264FileTrack()


class AiortcAnswerer(Inbox):
    """aiortc answering in this process (its own event loop thread), sending the H.264
    file's frames unchanged; the reference the device's figures are set beside."""

    def __init__(self, video):
        super().__init__()
        self.video = video
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.pc = None

    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(60)

    async def _answer(self, offer):
        from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription

        # Host candidates only, as the browser's.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        # Made before the offer is applied, so the offer's video section takes it.
        video = self.pc.addTransceiver(h264_file_track(self.video), direction="sendonly")
        # The file's frames go out as they stand: H.264 only.
        video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                                   if c.mimeType in ("video/H264", "video/rtx")])
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription.sdp

    def send(self, kind, msg):
        if kind == "offer":
            sdp = self._run(self._answer(msg["sdp"]))
            self.inbox.put({"header": {"type": "answer"}, "msg": {"sdp": sdp}})
        # aiortc's answer holds all its candidates and it takes the browser's from the
        # offer it was given; trickled ones are not needed.

    def close(self):
        if self.pc is not None:
            self._run(self.pc.close())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def run(args, result):
    session_id = "".join(random.choice(string.ascii_lowercase + string.digits) for _ in range(12))
    extra = ["--use-file-for-fake-audio-capture=" + args.mic] if args.mic else []
    # Host candidates as addresses, never mDNS names.
    extra.append("--disable-features=WebRtcHideLocalIpsWithMdns")
    driver = start_chromium(extra)
    signalling = None
    try:
        driver.set_script_timeout(60)
        offer = page_call(driver, "makeOffer", {"audio": "sendrecv", "video": "recvonly", "mic": bool(args.mic),
                                                "noRtx": args.no_rtx, "bundle": "max-bundle"})
        if args.answerer == "aiortc":
            signalling = AiortcAnswerer(args.video)
            # aiortc takes no trickled candidates: the offer goes once gathering is done.
            lines = []
            while "" not in lines:
                lines += page_call(driver, "takeCandidates", None) or []
                time.sleep(0.01)
            offer = offer.rstrip("\r\n") + "\r\n" + "".join("a=%s\r\n" % c for c in lines if c)
        else:
            signalling = MqttSignalling(args.broker, args.device, args.key, args.version, args.peer_id, session_id)
        if args.pad_offer:
            offer = pad_offer(offer, args.pad_offer)
        result["offer_bytes"] = len(offer)
        msg = {"sdp": offer, "mode": "webrtc", "auth": args.auth}
        msg["token"] = [{"urls": "stun:" + args.stun}] if args.stun else []
        signalling.send("offer", msg)

        end = time.monotonic() + args.timeout
        media_end = None
        dtls_states = []
        pending = []  # device candidates not yet given to the page
        while time.monotonic() < end and (media_end is None or time.monotonic() < media_end):
            message = signalling.poll(0.05)
            while message is not None:
                kind = message["header"].get("type")
                body = message.get("msg") or {}
                if kind == "answer" and not result["answered"]:
                    result["answer"] = page_call(driver, "acceptAnswer", body.get("sdp", ""))
                    result["answered"] = True
                elif kind == "candidate":
                    pending.append(device_candidate_to_browser(body.get("candidate", "")))
                elif kind == "report":
                    result["reports"].append(body.get("info"))
                elif kind == "disconnect":
                    result["disconnect"] = body
                message = signalling.poll(0)
            if args.answerer == "device":
                for line in page_call(driver, "takeCandidates", None) or []:
                    signalling.send("candidate", {"candidate": "a=%s\r\n" % line if line else ""})
            if not result["answered"]:
                continue
            # Candidates wait for the answer before they go to the page.
            for line in pending:
                page_call(driver, "addCandidate", line)
            pending.clear()
            stats = page_call(driver, "summary", None)
            result["stats"] = stats
            ice = stats.get("iceConnectionState")
            if ice in ICE_ORDER and ICE_ORDER.index(ice) > ICE_ORDER.index(result["max_ice"]):
                result["max_ice"] = ice
            dtls = stats.get("transport", {}).get("dtlsState")
            if dtls and dtls not in dtls_states:
                dtls_states.append(dtls)
                result["dtls_states"] = dtls_states
            if media_end is None and stats.get("offerToFirstFrameMs", -1) >= 0:
                media_end = time.monotonic() + args.seconds
            if stats.get("connectionState") in ("failed", "closed") or result["disconnect"]:
                break
        # The viewer leaves as a phone does.
        signalling.send("disconnect", {"close_reason_local": 0, "close_reason": 0})
        result["ok"] = True
    finally:
        if signalling is not None:
            signalling.close()
        driver.quit()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--broker", default="")
    p.add_argument("--device", default="")
    p.add_argument("--key", default="")
    p.add_argument("--version", default="2.2")
    p.add_argument("--peer-id", default="webviewer")
    p.add_argument("--out", required=True)
    p.add_argument("--stun", default="")
    p.add_argument("--auth", default="")
    p.add_argument("--mic", default="")
    p.add_argument("--no-rtx", action="store_true")
    p.add_argument("--pad-offer", type=int, default=0)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--answerer", choices=["device", "aiortc"], default="device")
    p.add_argument("--video", default="")
    args = p.parse_args()
    if args.answerer == "device" and not (args.broker and args.device and args.key):
        p.error("the device answers over --broker, --device and --key")
    if args.answerer == "aiortc" and not args.video:
        p.error("aiortc sends --video")
    result = {"ok": False, "error": "", "offer_bytes": 0, "answered": False, "answer": None, "stats": {},
              "max_ice": "new", "dtls_states": [], "reports": [], "disconnect": None}
    try:
        run(args, result)
    except Exception as e:  # the failure is the result
        result["error"] = "%s: %s" % (type(e).__name__, e)
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(result, f)
    os.rename(tmp, args.out)


if __name__ == "__main__":
    main()

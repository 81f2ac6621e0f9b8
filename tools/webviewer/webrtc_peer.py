#!/usr/bin/python3
"""A WebRTC peer that offers to the device and applies its answer.

  webrtc_peer.py chromium|aiortc DIR [--audio DIR] [--video DIR] [--data] [--timeout S]
                 [--media S [--stun URL] [--tone HZ] [--fault NAME]]

Writes DIR/offer.sdp, waits for DIR/answer.sdp, applies it and writes DIR/result.json:
{"ok": true, "transceivers": [{"mid", "kind", "codecs": [{"mimeType", "payloadType",
"clockRate", "sdpFmtpLine"}]}]} or {"ok": false, "error": text}. Chromium runs headless
(selenium, the page index.html beside this script); aiortc runs in this process.

--media S (aiortc): after the answer, the peer's trickled candidates are read from
DIR/candidates.txt (one "candidate:..." line each, as they come) and media runs for S
seconds once DTLS is up: video frames are decoded and listed in DIR/frames.txt (one MD5
of the decoded picture per line, as ffmpeg's framemd5 hashes it), a tone of HZ is sent as
audio when --tone is given. result.json then also holds "dtls" (the transport's final
state), "frames" (decoded count) and "audio_frames_sent". --fault makes the peer
misbehave: other-cert (offer the fingerprint of another certificate), cut-fingerprint
(first 20 characters of the value), sha1 ("sha-1" digest of the right certificate),
chain (present [own leaf, the certificate the fingerprint names]), no-srtp (no use_srtp
in the handshake), no-dtls (never answer the DTLS handshake). --no-rtx removes
retransmission from the offer. --script FILE runs steps against the device's video
stream, timed from its first video packet (sequence s0), one after the other: a JSON list of
{"at": MS | "after": N packets, "nack": [offsets from s0]} (a generic NACK of those
sequences), {"at": MS, "raw": BYTES} (that many bytes sent as one datagram) or
{"at": MS, "corrupt": BYTES} (an RTP-looking datagram that fails SRTP); result.json
then has "s0" and "hits" (offset -> video packets seen with that sequence) and
"rtx_packets" (packets on the retransmission stream), counted on the wire.
"""
import argparse
import asyncio
import json
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def write_atomic(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def wait_answer(folder, timeout):
    path = os.path.join(folder, "answer.sdp")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path) as f:
                return f.read()
        time.sleep(0.02)
    raise TimeoutError("no answer")


def start_chromium(extra_args=(), url=None):
    """Headless Chromium with the page loaded: from url, else index.html beside this
    script; the caller quits it. The browser's temporary files go to a folder of
    their own, removed as this process ends (a quit leaves some behind); a SIGTERM
    ends the process through the caller's quit and that removal."""
    import atexit
    import shutil
    import signal
    import sys
    import tempfile

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream") + tuple(extra_args):
        opts.add_argument(a)
    scratch = tempfile.mkdtemp(prefix="zubo_chromium-")
    atexit.register(shutil.rmtree, scratch, True)
    signal.signal(signal.SIGTERM, lambda signum, _: sys.exit(128 + signum))
    service = Service(executable_path="/usr/bin/chromedriver", env=dict(os.environ, TMPDIR=scratch))
    driver = webdriver.Chrome(service=service, options=opts)
    driver.get(url or "file://" + os.path.join(HERE, "index.html"))
    return driver


class PageError(RuntimeError):
    pass


def page_call(driver, function, arg):
    """Awaits the page's async function(arg); PageError when it rejects."""
    call = ("const done = arguments[arguments.length - 1];"
            "Promise.resolve(%s(arguments[0])).then((v) => done({value: v}), (e) => done({error: String(e)}));")
    got = driver.execute_async_script(call % function, arg)
    if "error" in got:
        raise PageError("%s: %s" % (function, got["error"]))
    return got.get("value")


def run_chromium(args):
    driver = start_chromium()
    try:
        driver.set_script_timeout(args.timeout)
        try:
            offer = page_call(driver, "makeOffer", {"audio": args.audio, "video": args.video, "data": args.data})
            write_atomic(os.path.join(args.dir, "offer.sdp"), offer)
            answer = wait_answer(args.dir, args.timeout)
            got = page_call(driver, "acceptAnswer", answer)
        except PageError as e:
            return {"ok": False, "error": str(e).split(": ", 1)[1]}
        return {"ok": True, "transceivers": got}
    finally:
        driver.quit()


def make_tone_track(hz):
    """Audio track of a sine tone, 20 ms frames at 8000 Hz, paced in real time."""
    import fractions
    import math

    import av
    import numpy
    from aiortc.mediastreams import MediaStreamTrack

    class Tone(MediaStreamTrack):
        kind = "audio"

        def __init__(self):
            super().__init__()
            self.sent = 0
            self.start = None

        async def recv(self):
            if self.start is None:
                self.start = time.monotonic()
            wait = self.start + self.sent / 8000 - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            t = numpy.arange(self.sent, self.sent + 160)
            pcm = (numpy.sin(2 * math.pi * hz * t / 8000) * 12000).astype(numpy.int16)
            frame = av.AudioFrame.from_ndarray(pcm.reshape(1, -1), format="s16", layout="mono")
            frame.sample_rate = 8000
            frame.pts = self.sent
            frame.time_base = fractions.Fraction(1, 8000)
            self.sent += 160
            return frame

    return Tone()


def edit_offer(fault, pc, offer_sdp):
    """The offer text for the faults that lie about the certificate."""
    import re

    from aiortc.rtcdtlstransport import RTCCertificate

    line = re.search(r"a=fingerprint:(\S+) (\S+)", offer_sdp)
    if fault == "other-cert":
        other = RTCCertificate.generateCertificate().getFingerprints()[0].value
        return offer_sdp.replace(line.group(0), "a=fingerprint:sha-256 " + other)
    if fault == "cut-fingerprint":
        return offer_sdp.replace(line.group(0), "a=fingerprint:sha-256 " + line.group(2)[:20])
    if fault == "sha1":
        own = pc._RTCPeerConnection__certificates[0]
        return offer_sdp.replace(line.group(0), "a=fingerprint:sha-1 " + own._cert.digest("sha1").decode())
    return offer_sdp


def patch_dtls(fault):
    """Patches aiortc's DTLS for the faults of the handshake itself (before any transport exists)."""
    from aiortc import rtcdtlstransport
    from aiortc.rtcdtlstransport import RTCCertificate
    from OpenSSL import SSL

    original = RTCCertificate._create_ssl_context
    if fault == "chain":
        leaf = RTCCertificate.generateCertificate()

        def chained(self):
            ctx = original(self)
            ctx.use_certificate(leaf._cert)
            ctx.use_privatekey(leaf._key)
            ctx.add_extra_chain_cert(self._cert)
            return ctx

        RTCCertificate._create_ssl_context = chained
    elif fault == "no-srtp":
        def plain(self):
            ctx = SSL.Context(SSL.DTLS_METHOD)
            ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *a: 1)
            ctx.use_certificate(self._cert)
            ctx.use_privatekey(self._key)
            ctx.set_cipher_list(b"HIGH:!CAMELLIA:!aNULL")
            return ctx

        RTCCertificate._create_ssl_context = plain
    elif fault == "no-dtls":
        async def silent(self, params):
            await asyncio.sleep(3600)

        rtcdtlstransport.RTCDtlsTransport.start = silent


async def feed_candidates(pc, folder, stop):
    """Adds every candidate line the device trickles into candidates.txt."""
    from aiortc.sdp import candidate_from_sdp

    path = os.path.join(folder, "candidates.txt")
    done = 0
    while not stop.is_set():
        lines = []
        if os.path.exists(path):
            with open(path) as f:
                lines = [l.strip() for l in f.read().split("\n")]
        for l in lines[done:len(lines) - 1]:  # the last piece may still be written
            if l.startswith("candidate:"):
                c = candidate_from_sdp(l[len("candidate:"):])
                c.sdpMid = pc.getTransceivers()[0].mid
                await pc.addIceCandidate(c)
        done = max(done, len(lines) - 1)
        await asyncio.sleep(0.05)


async def consume(track, folder, counts):
    import hashlib

    out = open(os.path.join(folder, "frames.txt"), "w") if track.kind == "video" else None
    try:
        while True:
            frame = await track.recv()
            if out is None:
                counts["audio_frames_recv"] += 1
                continue
            pic = frame.to_ndarray(format="yuv420p")
            out.write(hashlib.md5(pic.tobytes()).hexdigest() + "\n")
            out.flush()
            counts["frames"] += 1
            counts["width"] = frame.width
    except Exception:
        pass
    finally:
        if out is not None:
            out.close()


def watch_tracks(args, pc):
    """Starts a consumer for every remote track (register before the answer is applied)."""
    counts = {"frames": 0, "width": 0, "audio_frames_recv": 0}
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(consume(track, args.dir, counts)))

    return counts, tasks


def strip_rtx(offer_sdp):
    """The offer without retransmission formats."""
    import re

    rtx = re.findall(r"a=rtpmap:(\d+) rtx/", offer_sdp)
    lines = []
    for l in offer_sdp.split("\r\n"):
        if any(l.startswith("a=%s:%s " % (k, pt)) for pt in rtx for k in ("rtpmap", "fmtp", "rtcp-fb")):
            continue
        if l.startswith("a=ssrc-group:FID"):
            continue
        if l.startswith("m=video"):
            words = l.split(" ")
            l = " ".join(words[:3] + [w for w in words[3:] if w not in rtx])
        lines.append(l)
    return "\r\n".join(lines)


class Wire:
    """Counts the device's video packets as they arrive, before decryption."""

    def __init__(self, answer):
        import re

        fid = re.search(r"a=ssrc-group:FID (\d+) (\d+)", answer)
        video = re.search(r"m=video[^\0]*?a=ssrc:(\d+)", answer)
        self.video_ssrc = int(fid.group(1)) if fid else int(video.group(1)) if video else 0
        self.rtx_ssrc = int(fid.group(2)) if fid else -1
        self.s0 = None
        self.t0 = None
        self.seen = 0
        self.hits = {}
        self.rtx_packets = 0
        self.first = asyncio.Event()

    def see(self, data):
        if len(data) < 12 or data[0] >> 6 != 2 or 200 <= data[1] <= 207:
            return
        seq = int.from_bytes(data[2:4], "big")
        ssrc = int.from_bytes(data[8:12], "big")
        if ssrc == self.rtx_ssrc:
            self.rtx_packets += 1
        if ssrc != self.video_ssrc:
            return
        if self.s0 is None:
            self.s0, self.t0 = seq, time.monotonic()
            self.first.set()
        self.seen += 1
        off = (seq - self.s0) % 65536
        self.hits[off] = self.hits.get(off, 0) + 1


def tap(pc, wire):
    ice = pc.getTransceivers()[0].receiver.transport.transport
    recv = ice._recv

    async def counted():
        data = await recv()
        wire.see(data)
        return data

    ice._recv = counted


async def run_script(pc, wire, steps):
    import os as _os

    from aiortc.rtp import RTCP_RTPFB_NACK, RtcpRtpfbPacket

    dtls = pc.getTransceivers()[0].receiver.transport
    await wire.first.wait()
    for step in steps:  # in the order given
        if "at" in step:
            await asyncio.sleep(max(0, wire.t0 + step["at"] / 1000 - time.monotonic()))
        while "after" in step and wire.seen < step["after"]:
            await asyncio.sleep(0.005)
        if "nack" in step:
            lost = sorted((wire.s0 + o) % 65536 for o in step["nack"])
            p = RtcpRtpfbPacket(fmt=RTCP_RTPFB_NACK, ssrc=1234, media_ssrc=wire.video_ssrc, lost=lost)
            await dtls._send_rtp(bytes(p))
        elif "raw" in step:
            await dtls.transport._send(b"\x80" + _os.urandom(step["raw"] - 1))
        elif "corrupt" in step:
            await dtls.transport._send(b"\x80\x00" + _os.urandom(step["corrupt"] - 2))


async def run_media(args, pc, counts, tasks, wire):
    """After the answer: candidates in, media for args.media seconds once DTLS is up."""
    stop = asyncio.Event()
    feeder = asyncio.ensure_future(feed_candidates(pc, args.dir, stop))
    dtls = pc.getTransceivers()[0].receiver.transport
    end = time.monotonic() + args.timeout
    while dtls.state in ("new", "connecting") and time.monotonic() < end:
        await asyncio.sleep(0.05)
    result = {"ok": True, "dtls": dtls.state}
    if dtls.state == "connected":
        script = None
        if args.script:
            with open(args.script) as f:
                script = asyncio.ensure_future(run_script(pc, wire, json.load(f)))
        await asyncio.sleep(args.media)
        if script is not None:
            if not script.done():
                result["script"] = "unfinished"
            script.cancel()
    stop.set()
    await feeder
    for t in tasks:
        t.cancel()
    result.update(counts)
    result.update({"s0": wire.s0, "hits": {str(k): v for k, v in wire.hits.items()},
                   "rtx_packets": wire.rtx_packets})
    return result


async def run_aiortc_async(args):
    from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

    servers = [RTCIceServer(urls=args.stun)] if args.stun else []
    if args.fault:
        patch_dtls(args.fault)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers)) if args.media else RTCPeerConnection()
    tone = None
    try:
        if args.audio:
            if args.tone:
                tone = make_tone_track(args.tone)
                pc.addTrack(tone)
            else:
                pc.addTransceiver("audio", direction=args.audio)
        if args.video:
            pc.addTransceiver("video", direction=args.video)
        if args.data:
            pc.createDataChannel("data")
        await pc.setLocalDescription(await pc.createOffer())
        offer = pc.localDescription.sdp
        if args.fault:
            offer = edit_offer(args.fault, pc, offer)
        if args.no_rtx:
            offer = strip_rtx(offer)
        write_atomic(os.path.join(args.dir, "offer.sdp"), offer)
        answer = await asyncio.get_running_loop().run_in_executor(None, wait_answer, args.dir, args.timeout)
        if args.media:
            counts, tasks = watch_tracks(args, pc)
        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        except Exception as e:  # the peer's refusal is the result
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        if args.media:
            wire = Wire(answer)
            tap(pc, wire)
            result = await run_media(args, pc, counts, tasks, wire)
            result["audio_frames_sent"] = tone.sent // 160 if tone is not None else 0
            return result
        out = []
        for t in pc.getTransceivers():
            codecs = [{"mimeType": c.mimeType, "payloadType": c.payloadType, "clockRate": c.clockRate,
                       "sdpFmtpLine": ";".join("%s=%s" % kv for kv in (c.parameters or {}).items())}
                      for c in t._codecs]
            out.append({"mid": t.mid, "kind": t.kind, "codecs": codecs})
        return {"ok": True, "transceivers": out}
    finally:
        await pc.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("peer", choices=["chromium", "aiortc"])
    p.add_argument("dir")
    p.add_argument("--audio", default="sendrecv")
    p.add_argument("--video", default="recvonly")
    p.add_argument("--data", action="store_true")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--media", type=float, default=0)
    p.add_argument("--stun", default="")
    p.add_argument("--tone", type=float, default=0)
    p.add_argument("--no-rtx", action="store_true")
    p.add_argument("--script", default="")
    p.add_argument("--fault", choices=["other-cert", "cut-fingerprint", "sha1", "chain", "no-srtp", "no-dtls"])
    args = p.parse_args()
    try:
        if args.peer == "chromium":
            result = run_chromium(args)
        else:
            result = asyncio.run(run_aiortc_async(args))
    except Exception as e:
        result = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
    write_atomic(os.path.join(args.dir, "result.json"), json.dumps(result))


if __name__ == "__main__":
    main()

"""The phone's media side of a camera P2P session, from the session's wire tables:
the frame headers in front of every RTP packet on channels 1 (video) and 2
(audio), an RFC 6184 depacketizer that rebuilds the H.264 NAL units, the PCM
payloads of the audio packets, and the talk-back packets the phone sends on
channel 2 (a 32-byte header, then the audio)."""
import struct
import time

MAGIC = 0x12345678
TALK_HEAD = struct.Struct("<IIIIIIII")  # magic, request id, codec, sample, databits, channel, ms, length


def talk_packet(req, payload, codec=133, sample=0, databits=1, channel=0, ts=0, magic=MAGIC, length=None):
    """One talk-back packet: header, then the payload."""
    n = len(payload) if length is None else length
    return TALK_HEAD.pack(magic, req, codec, sample, databits, channel, ts & 0xFFFFFFFF, n) + payload


class FrameStream:
    """Splits a channel's bytes into (header, RTP packet). The header is 28 bytes
    with extension length 0 (P frames), else 36 with the 8-byte extension; its
    last word is the length of the packet that follows."""

    def __init__(self):
        self.data = b""

    def feed(self, data):
        self.data += data
        out = []
        while len(self.data) >= 28:
            ext = struct.unpack_from("<I", self.data, 16)[0]
            size = 36 if ext == 8 else 28
            if len(self.data) < size:
                break
            length = struct.unpack_from("<I", self.data, size - 4)[0]
            if len(self.data) < size + length:
                break
            req, zero, ms, ext, zero2 = struct.unpack_from("<IIQII", self.data, 0)
            head = {"req": req, "ms": ms, "ext": ext, "size": size, "length": length,
                    "zero": zero | zero2}
            if ext == 8:
                kind, a, b, c = struct.unpack_from("<HHHH", self.data, 24)
                head.update({"type": kind, "a": a, "b": b, "c": c})
            out.append((head, self.data[size:size + length]))
            self.data = self.data[size + length:]
        return out


def rtp_fields(packet):
    b0, b1, seq, ts, ssrc = struct.unpack_from(">BBHII", packet, 0)
    return {"version": b0 >> 6, "marker": b1 >> 7, "pt": b1 & 0x7F, "seq": seq, "ts": ts, "ssrc": ssrc}


class H264Depacketizer:
    """Single NAL unit and FU-A packets back to Annex-B NAL units."""

    def __init__(self):
        self.current = None
        self.errors = 0

    def feed(self, packet):
        """The NAL unit this packet completes (with a start code), or None."""
        payload = packet[12:]
        if not payload:
            self.errors += 1
            return None
        kind = payload[0] & 0x1F
        if 1 <= kind <= 23:
            return b"\0\0\0\1" + payload
        if kind != 28 or len(payload) < 2:
            self.errors += 1
            return None
        fu = payload[1]
        if fu & 0x80:
            self.current = bytes([(payload[0] & 0xE0) | (fu & 0x1F)]) + payload[2:]
        elif self.current is None:
            self.errors += 1
            return None
        else:
            self.current += payload[2:]
        if fu & 0x40:
            nal, self.current = self.current, None
            return b"\0\0\0\1" + nal
        return None


class MediaSink:
    """Everything one phone takes from channels 1 and 2: the Annex-B video (whole_video()),
    the audio payloads, and one record per frame header seen (per video frame: its
    request id, milliseconds, whether it was an I frame and its extension, and "at":
    when its last packet arrived, wall clock in ms)."""

    def __init__(self):
        self.video = FrameStream()
        self.audio = FrameStream()
        self.depack = H264Depacketizer()
        self.earlier_frames = bytearray()  # the frames whose next frame began
        self.frame_units = bytearray()  # the NAL units of the frame being received
        self.frame_has_picture = False  # a slice of it is among them
        self.pcm = bytearray()
        self.frames = []  # video: one per distinct header time stamp
        self.audio_heads = []
        self.video_seq = []
        self.audio_seq = []

    def whole_video(self):
        """Every frame whose next frame began, and the last one when it is whole: a
        collection can end inside a frame, and a player shows a frame once it is whole
        (parameter sets without their picture are an error to a decoder)."""
        last_whole = self.frame_has_picture and self.depack.current is None
        return bytes(self.earlier_frames + (self.frame_units if last_whole else b""))

    def feed(self, channel, data):
        if channel == 1:
            for head, packet in self.video.feed(data):
                if not self.frames or self.frames[-1]["ms"] != head["ms"]:
                    self.earlier_frames += self.frame_units
                    self.frame_units.clear()
                    self.frame_has_picture = False
                    rec = {"req": head["req"], "ms": head["ms"], "key": head["ext"] == 8}
                    if head["ext"] == 8:
                        rec.update({"width": head["a"], "height": head["b"], "fps": head["c"], "type": head["type"]})
                    self.frames.append(rec)
                self.frames[-1]["at"] = time.time() * 1000
                f = rtp_fields(packet)
                self.video_seq.append(f["seq"])
                nal = self.depack.feed(packet)
                if nal is not None:
                    self.frame_units += nal
                    self.frame_has_picture |= 1 <= nal[4] & 0x1F <= 5
        elif channel == 2:
            for head, packet in self.audio.feed(data):
                f = rtp_fields(packet)
                self.audio_seq.append(f["seq"])
                self.audio_heads.append({"req": head["req"], "ms": head["ms"], "type": head.get("type"),
                                         "sample": head.get("a"), "channel": head.get("b"),
                                         "databits": head.get("c"), "pt": f["pt"], "ssrc": f["ssrc"],
                                         "len": len(packet) - 12})
                self.pcm += packet[12:]


def collect(bridge, seconds, until_frames=0, stop=None):
    """A MediaSink of channels 1 and 2 for up to `seconds`; with until_frames, or once
    stop(bridge) is true, one more second (the last frame's other packets)."""
    import time
    sink = MediaSink()
    end = time.monotonic() + seconds
    while time.monotonic() < end and not bridge.closed:
        bridge._pump(min(0.2, max(end - time.monotonic(), 0)))
        for channel in (1, 2):
            data = bridge.buffers.pop(channel, b"")
            if data:
                sink.feed(channel, data)
        if (until_frames and len(sink.frames) >= until_frames) or (stop is not None and stop(bridge)):
            end = min(end, time.monotonic() + 1.0)
            until_frames, stop = 0, None
    return sink


# Audio payload types of the frame sender and their WAV format tags and sample bits.
WAV_FORMATS = {0: (7, 8), 8: (6, 8), 99: (1, None)}  # mu-law, A-law, PCM (bits from the header)
# Sample rates of the frame headers' sample index.
SAMPLE_RATES = [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000]


def write_wav(path, sink):
    """The audio of a sink as a WAV file in the format its frame headers name:
    None, or why it cannot be written."""
    if not sink.audio_heads:
        return "no audio"
    head = sink.audio_heads[0]
    if head["pt"] not in WAV_FORMATS or not 0 <= (head["sample"] or 0) < len(SAMPLE_RATES):
        return "audio format %s/%s not writable as WAV" % (head["pt"], head["sample"])
    tag, bits = WAV_FORMATS[head["pt"]]
    if bits is None:
        bits = 8 if head["databits"] == 0 else 16
    rate = SAMPLE_RATES[head["sample"] or 0]
    channels = 2 if head["channel"] == 1 else 1
    align = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    if tag != 1:
        fmt += struct.pack("<H", 0)  # non-PCM formats carry an extension size
    data = bytes(sink.pcm)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    if len(data) % 2:
        body += b"\0"
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    return None


def media_op(bridge, req):
    """{"op": "media", "seconds": S, "video": PATH, "audio": PATH, "wav": PATH, "until_frames": N}:
    takes channels 1 and 2 for S seconds (or until N video frames began, and one second
    more), writes the rebuilt Annex-B video, the audio payloads and the audio as a WAV
    file (when paths are given) and answers the frame
    records: {"ok", "frames": [{"req", "ms", "key", "width", "height", "fps"}...],
    "audio": [{"req", "ms", "type", "sample", "channel", "databits", "pt", "ssrc", "len"}...],
    "video_seq": [...], "audio_seq": [...], "depack_errors", "video_bytes", "audio_bytes"}
    ("wav_error" when the WAV could not be written)."""
    sink = collect(bridge, req.get("seconds", 5), req.get("until_frames", 0))
    return save(sink, req)


def save(sink, req):
    """Writes a sink's files named in req ("video", "audio", "wav") and answers its records."""
    video = sink.whole_video()
    if req.get("video"):
        with open(req["video"], "wb") as f:
            f.write(video)
    if req.get("audio"):
        with open(req["audio"], "wb") as f:
            f.write(sink.pcm)
    out = {"ok": True, "frames": sink.frames, "audio": sink.audio_heads, "video_seq": sink.video_seq,
           "audio_seq": sink.audio_seq, "depack_errors": sink.depack.errors, "video_bytes": len(video),
           "audio_bytes": len(sink.pcm)}
    if req.get("wav"):
        why = write_wav(req["wav"], sink)
        if why:
            out["wav_error"] = why
    return out


TALK_BASE = {"ts": 0, "at": 0.0}


def talk_op(bridge, req):
    """{"op": "talk", "req": R, "file": PATH | "hex": H, "block": 160, "interval_ms": 20,
    "ts": T0, "ts_step": 20, "codec", "sample", "databits", "channel", "magic", "length",
    "base": bool, "ahead": MS}: sends the audio in blocks of "block" bytes (one packet
    with no payload when there is none), one talk-back packet each, paced by
    interval_ms; the time stamp starts at ts (default: now in ms) and steps by ts_step.
    "base" remembers the first packet's stamp and send time; "ahead" stamps the
    packet that far ahead of the time since then. "length" overrides the header's
    payload length. -> {"ok", "packets"}"""
    import time
    if "file" in req:
        with open(req["file"], "rb") as f:
            audio = f.read()
    else:
        audio = bytes.fromhex(req.get("hex", ""))
    block = req.get("block", 160)
    ts = req.get("ts", int(time.time() * 1000))
    if "ahead" in req:
        ts = TALK_BASE["ts"] + int((time.monotonic() - TALK_BASE["at"]) * 1000) + req["ahead"]
    if req.get("base"):
        TALK_BASE.update({"ts": ts, "at": time.monotonic()})
    step = req.get("ts_step", 20)
    interval = req.get("interval_ms", 20) / 1000.0
    sent = 0
    start = time.monotonic()
    for at in range(0, len(audio), block) or [0]:
        bridge.send(2, talk_packet(req.get("req", 1), audio[at:at + block], req.get("codec", 133),
                                   req.get("sample", 0), req.get("databits", 1), req.get("channel", 0),
                                   ts + sent * step, req.get("magic", MAGIC), req.get("length")))
        sent += 1
        delay = start + sent * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    return {"ok": True, "packets": sent}


def pause_op(bridge, req):
    """{"op": "pause", "seconds": S, "caller": bool}: reads nothing for S seconds; with
    "caller" the caller process (tools/p2pcall) is stopped meanwhile too, so the
    session's channels back up at once."""
    import os
    import signal
    import time
    held = req.get("caller") and getattr(bridge, "caller_pid", None)
    if held:
        os.kill(bridge.caller_pid, signal.SIGSTOP)
    try:
        time.sleep(req.get("seconds", 1))
    finally:
        if held:
            os.kill(bridge.caller_pid, signal.SIGCONT)
    return {"ok": True}


def drop_op(bridge, req):
    """{"op": "drop", "seconds": S, "idle": I}: reads and discards channels 1 and 2 for
    S seconds, or (with I) until nothing came for I seconds after the first bytes."""
    import time
    end = time.monotonic() + req.get("seconds", 1)
    idle = req.get("idle")
    last = None
    while time.monotonic() < end and not bridge.closed:
        bridge._pump(min(0.2, max(end - time.monotonic(), 0)))
        got = bridge.buffers.pop(1, None)
        got = bridge.buffers.pop(2, None) or got
        now = time.monotonic()
        if got:
            last = now
        elif idle is not None and last is not None and now - last >= idle:
            break
    return {"ok": True}


def arrivals_op(bridge, req):
    """{"op": "arrivals", "seconds": S, "until": N}: reads channel 1 for S seconds (or
    until N distinct header time stamps came, and half a second more for the last
    one's other packets), and answers when each one's last packet was complete:
    {"ok", "arrivals": [{"ms", "at"}...]}, "at" in ms of the wall clock (the device
    on the same host stamps its frames with it)."""
    import time
    stream = FrameStream()
    last = {}
    end = time.monotonic() + req.get("seconds", 5)
    until = req.get("until", 0)
    while time.monotonic() < end and not bridge.closed:
        bridge._pump(min(0.01, max(end - time.monotonic(), 0)))
        data = bridge.buffers.pop(1, b"")
        if data:
            now = time.time() * 1000
            for head, _ in stream.feed(data):
                last[head["ms"]] = now
        bridge.buffers.pop(2, None)
        if until and len(last) >= until:
            end = min(end, time.monotonic() + 0.5)
            until = 0
    return {"ok": True, "arrivals": [{"ms": ms, "at": at} for ms, at in last.items()]}


OPS = {"media": media_op, "talk": talk_op, "pause": pause_op, "drop": drop_op, "arrivals": arrivals_op}


def take_op(bridge, req):
    """{"op": "take", "channel": C, "n": N, "timeout": S}: the next N bytes of a
    channel -> {"ok": true, "hex"} / {"ok": false}."""
    data = bridge.take(req.get("channel", 3), req["n"], req.get("timeout", 10))
    return {"ok": data is not None, "hex": data.hex() if data is not None else ""}


OPS["take"] = take_op

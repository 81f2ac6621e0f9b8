"""The phone's named P2P commands, each a run of session requests on one logged-in
session (p2p_phone.handle):

    live [--seconds S] [--out STEM]   video and audio start; S seconds of the live view
                                      saved as STEM.h264 (Annex B) and STEM.wav; stop
    talk WAV                          speaker start, the WAV (8 kHz mono, 16-bit PCM or
                                      mu-law) sent as mu-law talk-back in 20 ms packets;
                                      speaker stop
    playback DAY [--seconds S] [--out STEM]
                                      the recordings of DAY (YYYY-MM-DD); the first one
                                      played into STEM.h264 and STEM.wav until the device
                                      finishes it (at most S seconds)

Each prints one JSON line with what it did ({"error": ...} when it could not)
and exits 0 when it succeeded."""
import datetime
import struct

import p2p_media

CMD_PLAYBACK_QUERY, CMD_LIVE, CMD_PLAYBACK, CMD_SPEAKER = 3, 6, 7, 8
RECEIVED, DONE = 1, 3
TALK_BLOCK = 160  # 20 ms of 8 kHz mu-law


def mu_law(pcm):
    """16-bit little-endian PCM as G.711 mu-law (14-bit magnitude, bias 33, eight segments)."""
    out = bytearray()
    for (v,) in struct.iter_unpack("<h", pcm):
        mask = 0x7F if v < 0 else 0xFF
        m = min(abs(v) >> 2, 8159) + 33
        seg = max(0, m.bit_length() - 6)
        code = 0x7F if seg >= 8 else (seg << 4) | ((m >> (seg + 1)) & 0x0F)
        out.append(code ^ mask)
    return bytes(out)


def read_wav(path):
    """The mu-law bytes of a WAV file (8 kHz mono, PCM 16-bit or mu-law), or raises ValueError."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV file")
    fmt, body, at = None, None, 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        chunk = data[at + 8:at + 8 + size]
        if name == b"fmt " and len(chunk) >= 16:
            fmt = struct.unpack_from("<HHIIHH", chunk)
        elif name == b"data":
            body = chunk
        at += 8 + size + (size & 1)
    if fmt is None or body is None:
        raise ValueError("WAV without fmt or data chunk")
    tag, channels, rate, _, _, bits = fmt
    if channels != 1 or rate != 8000:
        raise ValueError("talk-back needs 8000 Hz mono, not %d Hz with %d channels" % (rate, channels))
    if tag == 1 and bits == 16:
        return mu_law(body[:len(body) & ~1])
    if tag == 7 and bits == 8:
        return body
    raise ValueError("talk-back needs 16-bit PCM or mu-law, not format %d with %d bits" % (tag, bits))


def parse_day(text):
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        raise ValueError("DAY is YYYY-MM-DD, not %r" % text)


def prepare(args):
    """Checks the action's words before the session opens: raises ValueError."""
    if args.action == "talk":
        if len(args.words) != 1:
            raise ValueError("talk takes one WAV file")
        args.talk_audio = read_wav(args.words[0])
    elif args.action == "playback":
        if len(args.words) != 1:
            raise ValueError("playback takes one DAY")
        args.day = parse_day(args.words[0])


class Session:
    """Requests of one session; answers of requests not waited for are kept."""

    def __init__(self, bridge, args, handle):
        self.bridge, self.args, self.handle = bridge, args, handle
        self.req = 0
        self.kept = []

    def cmd(self, cmd, words, sub=0):
        """Sends a command: its request id."""
        self.req += 1
        self.handle(self.bridge, {"op": "cmd", "cmd": cmd, "sub": sub, "req": self.req, "words": words}, self.args)
        return self.req

    def answer(self, req, timeout=10):
        """The next answer to request req (others are kept), or None."""
        for i, a in enumerate(self.kept):
            if a["req"] == req:
                return self.kept.pop(i)
        while True:
            a = self.handle(self.bridge, {"op": "answer", "timeout": timeout}, self.args)
            if not a["ok"]:
                return None
            if a["req"] == req:
                return a
            self.kept.append(a)

    def control(self, cmd, words):
        """A control command and its first answer's status (None without one)."""
        a = self.answer(self.cmd(cmd, words))
        return a["words"][1] if a and len(a["words"]) > 1 else None

    def finished(self, req):
        """True once the device answered request req with status done (a playback's finish)."""
        import p2p_phone
        while p2p_phone.answer_ready(self.bridge):
            self.kept.append(p2p_phone.read_answer(self.bridge, 0))
        return any(a["req"] == req and a["cmd"] == CMD_PLAYBACK and a["words"][1:2] == [DONE] for a in self.kept)


def media_summary(sink, out, files):
    summary = p2p_media.save(sink, {"video": out + ".h264", "wav": out + ".wav"})
    result = {"video": out + ".h264", "frames": len(summary["frames"]),
              "keys": sum(1 for f in summary["frames"] if f["key"]), "depack_errors": summary["depack_errors"],
              "audio_bytes": summary["audio_bytes"]}
    if "wav_error" in summary:
        result["audio_error"] = summary["wav_error"]
    else:
        result["audio"] = out + ".wav"
    files.update(result)
    return result


def live(s):
    out = s.args.out or "live"
    result = {}
    for op in (0, 4):  # video start, audio start
        if s.control(CMD_LIVE, [0, op]) != RECEIVED:
            return {"error": "live start op %d not received" % op}
    sink = p2p_media.collect(s.bridge, s.args.seconds or 10)
    for op in (3, 5):  # video stop, audio stop
        s.control(CMD_LIVE, [0, op])
    media_summary(sink, out, result)
    return result if result["frames"] else dict(result, error="no video")


def talk(s):
    req = s.cmd(CMD_SPEAKER, [0, 0])
    first, second = s.answer(req), s.answer(req)
    status = second["words"][1] if first and second and len(second["words"]) > 1 else None
    if status != DONE:
        return {"error": "speaker refused", "speaker": status}
    sent = p2p_media.talk_op(s.bridge, {"req": req, "hex": s.args.talk_audio.hex(), "block": TALK_BLOCK})
    s.control(CMD_SPEAKER, [0, 1])
    return {"speaker": status, "packets": sent["packets"], "bytes": len(s.args.talk_audio)}


def playback(s):
    day = s.args.day
    a = s.answer(s.cmd(CMD_PLAYBACK_QUERY, [0, day.year, day.month, day.day], sub=1))
    if a is None:
        return {"error": "no answer to the day query"}
    words = a["words"]
    count = words[4] if len(words) > 4 else 0
    items = words[5:5 + 3 * count]
    recordings = [{"start": items[i + 1], "end": items[i + 2]} for i in range(0, len(items) - 2, 3)]
    result = {"day": day.isoformat(), "recordings": recordings}
    if not recordings:
        return dict(result, error="no recordings")
    first = recordings[0]
    req = s.cmd(CMD_PLAYBACK, [0, 0, first["start"], first["end"], first["start"]])
    if s.answer(req) is None:
        return dict(result, error="playback start not answered")
    s.control(CMD_PLAYBACK, [0, 4])  # playback audio on
    sink = p2p_media.collect(s.bridge, s.args.seconds or 60, stop=lambda _: s.finished(req))
    result["finished"] = s.finished(req)
    if not result["finished"]:
        s.control(CMD_PLAYBACK, [0, 3])
    result["played"] = first
    media_summary(sink, s.args.out or "playback", result)
    return result if result["frames"] else dict(result, error="no video")


ACTIONS = {"live": live, "talk": talk, "playback": playback}


def run(bridge, args, handle):
    """Logs in and runs the named action: its result (a dict)."""
    handle(bridge, {"op": "login"}, args)
    return ACTIONS[args.action](Session(bridge, args, handle))

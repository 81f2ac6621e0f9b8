#!/usr/bin/python3
"""The whole unit's figures (tools/unit/unit.py starts it: the program on the simulated
board with every stand-in), each printed beside its reference:

  - door_station's memory (RSS and PSS) idle online and while 1, 3 and 5 phones watch
    live over P2P; its CPU over a fixed interval, minus idle, per viewer;
  - a door-1 press on the board to the doorbell notification at the cloud's
    subscriber, beside the broker's own publish-to-receive time for a message of the
    same size (the press includes the unit's push delay, a setting);
  - the phone's offer to the first complete video frame, P2P (tools/phone p2p) and
    WebRTC (the viewer page over the broker's websockets listener), beside the same
    sessions' offer to connected.

    unit_bench.py [--build DIR] [--quick]

--quick measures each figure once, briefly (a self-check of the script). Needs root
(the unit's namespaces). Exit status 0 when every figure was measured.
"""
import argparse
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "unit"))
sys.path.insert(0, os.path.join(SRC, "tools", "testcloud"))

import frames  # noqa: E402
from unit import (BROKER_PLAIN_PORT, BROKER_TLS_PORT, BROKER_WS_PORT, CLOUD_PASSWORD, CLOUD_USER,  # noqa: E402
                  PROTO_EVENT, TURN_PORT, VIEWER_PASSWORD, VIEWER_USER, PhoneSession, Unit, UnitError,
                  ViewerPage, _InNetns)

HOLD_OFF_S = 10.0  # the unit sends no doorbell push within this long after the last one
PRESS_MS = "300"
VIEWER_COUNTS = (1, 3, 5)


# ---- figures of the program's process and of samples ---------------------------------

def memory_kib(pid):
    """(RSS, PSS) of the process in KiB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line and not line[0].isdigit())
    return int(fields["Rss"].split()[0]), int(fields["Pss"].split()[0])


def cpu_seconds(stat_text, ticks_per_second):
    """User plus system CPU time of a /proc/PID/stat text, in seconds."""
    fields = stat_text[stat_text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / ticks_per_second  # utime, stime (fields 14, 15)


def program_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        return cpu_seconds(f.read(), os.sysconf("SC_CLK_TCK"))


def percentile(values, p):
    """The p-th percentile (0..100) of the values, linear between the closest ranks."""
    if not values:
        raise ValueError("no values")
    ordered = sorted(values)
    rank = (len(ordered) - 1) * p / 100.0
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def per_viewer(busy_percent, idle_percent, viewers):
    """CPU a viewer adds (percent of one core): busy minus idle, shared out."""
    if viewers <= 0:
        raise ValueError("no viewers")
    return (busy_percent - idle_percent) / viewers


def spread(values):
    """"p50 / p95" of the values, or what is missing."""
    if not values:
        return "none measured"
    return "%.0f / %.0f ms" % (percentile(values, 50), percentile(values, 95))


class Report:
    """The figures as `make bench` prints them: name, figure, reference."""

    def __init__(self):
        self.failures = []

    @staticmethod
    def line(name, figure, reference=""):
        print("%-44s %-28s %s" % (name, figure, reference), flush=True)

    def fail(self, what):
        self.failures.append(what)
        print("unit_bench: %s" % what, file=sys.stderr, flush=True)


# ---- memory and CPU with viewers -----------------------------------------------------

def open_viewers(unit, n, report):
    """n live P2P sessions, started at once; those that stand."""
    sessions = [PhoneSession(unit.p2p_argv("session")) for _ in range(n)]
    failed = [None] * n

    def start(i):
        failed[i] = sessions[i].start_live()
    threads = [threading.Thread(target=start, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    live = []
    for session, why in zip(sessions, failed):
        if why is None:
            live.append(session)
        else:
            report.fail("viewer of %d: %s" % (n, why))
            session.close()
    return live


def load_sample(unit, interval, sessions):
    """The program's CPU percent of one core over the interval and its largest
    (RSS, PSS) meanwhile, while each session takes live media; the frames each took."""
    taken = [0] * len(sessions)

    def watch(i):
        media = sessions[i].request({"op": "media", "seconds": interval + 2}, interval + 60)
        taken[i] = len((media or {}).get("frames", []))
    threads = [threading.Thread(target=watch, args=(i,)) for i in range(len(sessions))]
    for t in threads:
        t.start()
    pid = unit.program_pid
    if sessions:
        time.sleep(1)  # every viewer is reading
    start_cpu, start = program_cpu(pid), time.monotonic()
    peak = memory_kib(pid)
    end = start + interval
    while time.monotonic() < end:
        time.sleep(min(0.5, max(0.0, end - time.monotonic())))
        rss, pss = memory_kib(pid)
        peak = (max(peak[0], rss), max(peak[1], pss))
    percent = 100.0 * (program_cpu(pid) - start_cpu) / (time.monotonic() - start)
    for t in threads:
        t.join()
    return percent, peak, taken


def bench_viewers(unit, counts, interval, report):
    """Memory idle and with each count of viewers; CPU per viewer against an idle
    interval just before it (the host's own load drifts)."""
    idle_percent, idle_mem, _ = load_sample(unit, interval, [])
    report.line("memory idle online (RSS / PSS)", "%.1f / %.1f MiB" % (idle_mem[0] / 1024, idle_mem[1] / 1024))
    report.line("CPU idle online", "%.1f %% of a core" % idle_percent, "over %.0f s" % interval)
    for i, n in enumerate(counts):
        before = idle_percent if i == 0 else load_sample(unit, interval, [])[0]
        sessions = open_viewers(unit, n, report)
        try:
            if len(sessions) != n:
                continue
            percent, mem, taken = load_sample(unit, interval, sessions)
        finally:
            for s in sessions:
                s.close()
        if min(taken) == 0:
            report.fail("%d viewers: a viewer took no frames (%s)" % (n, taken))
            continue
        report.line("memory, %d viewer%s (RSS / PSS)" % (n, "" if n == 1 else "s"),
                    "%.1f / %.1f MiB" % (mem[0] / 1024, mem[1] / 1024),
                    "idle %.1f / %.1f MiB" % (idle_mem[0] / 1024, idle_mem[1] / 1024))
        report.line("CPU per viewer, %d viewer%s" % (n, "" if n == 1 else "s"),
                    "%.1f %% of a core" % per_viewer(percent, before, n),
                    "idle just before %.1f %%; %.0f frames/s a viewer" % (before, min(taken) / (interval + 2)))


# ---- a clock on the broker ------------------------------------------------------

def mqtt_client(unit, name):
    """A paho client (not yet connected) of the unit's broker as the cloud's user."""
    import paho.mqtt.client as mqtt
    client = mqtt.Client(client_id="unit-bench-%s-%d" % (name, os.getpid()), protocol=mqtt.MQTTv311)
    client.username_pw_set(CLOUD_USER, CLOUD_PASSWORD)
    return client


class Stamps:
    """Every message of the topics with its arrival time (wall clock, s), stamped as it
    comes off the broker; the frames are decrypted only when asked (their decryption
    takes time of its own)."""

    def __init__(self, unit, *topics):
        self.key = unit.local_key
        self.messages = []  # (at, topic, payload)
        self._cond = threading.Condition()
        self._subscribed = False
        self.client = mqtt_client(unit, "stamps")
        self.client.on_connect = lambda c, *_: c.subscribe([(t, 1) for t in topics])
        self.client.on_subscribe = lambda *_: self._set_subscribed()
        self.client.on_message = self._message
        with _InNetns(unit.holder.pid):
            self.client.connect("127.0.0.1", BROKER_PLAIN_PORT, keepalive=30)
        self.client.loop_start()
        with self._cond:
            if not self._cond.wait_for(lambda: self._subscribed, 20):
                self.stop()
                raise UnitError("the benchmark's subscriber did not subscribe")

    def _set_subscribed(self):
        with self._cond:
            self._subscribed = True
            self._cond.notify_all()

    def _message(self, client, userdata, msg):
        at = time.time()
        with self._cond:
            self.messages.append((at, msg.topic, msg.payload))
            self._cond.notify_all()

    def plain(self, payload):
        """The frame's plaintext as JSON, or {}."""
        try:
            return json.loads(frames.parse("2.2", self.key, payload)["plain"])
        except (ValueError, KeyError):
            return {}

    def mark(self):
        with self._cond:
            return len(self.messages)

    def wait(self, pred, timeout, since):
        """(at, topic, payload) of the first message from index since on that pred
        accepts (pred sees this object and the message); None at time-out."""
        checked = since
        end = time.monotonic() + timeout
        while True:
            with self._cond:
                fresh = self.messages[checked:]
            for m in fresh:
                if pred(self, m):
                    return m
            checked += len(fresh)
            with self._cond:
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait_for(lambda: len(self.messages) > checked, left)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


# ---- doorbell press to notification ------------------------------------------------

def is_notification(stamps, msg):
    return stamps.plain(msg[2]).get("protocol") == PROTO_EVENT


def bench_doorbell(unit, stamps, presses, report):
    """Press to notification of each press (ms); the sizes of the notifications."""
    times, sizes = [], []
    last_push = 0.0
    for _ in range(presses):
        time.sleep(max(0.0, last_push + HOLD_OFF_S + 1 - time.monotonic()))
        mark = stamps.mark()
        pressed = time.time()
        r = unit.board("press", "1", PRESS_MS, timeout=30)
        if r.returncode != 0:
            report.fail("board press: %s" % r.stderr.strip())
            break
        event = stamps.wait(is_notification, 30, mark)
        last_push = time.monotonic()
        unit.station_send("takeup 0")  # answered and hung up: the call ends
        unit.station_send("takeoff")
        if event is None:
            report.fail("a press brought no notification")
            continue
        times.append((event[0] - pressed) * 1000)
        sizes.append(len(event[2]))
    return times, sizes


def broker_round_trips(unit, stamps, size, count):
    """Publish to receive of count messages of that size, sent over the broker's TLS
    listener as the unit sends (ms each)."""
    client = mqtt_client(unit, "pub")
    client.tls_set(ca_certs=unit.cloud_ca, cert_reqs=ssl.CERT_REQUIRED)
    with _InNetns(unit.holder.pid):
        client.connect("localhost", BROKER_TLS_PORT, keepalive=30)
    client.loop_start()
    times = []
    try:
        for i in range(count):
            payload = ("bench%08d" % i).encode().ljust(size, b"x")
            mark = stamps.mark()
            sent = time.time()
            client.publish("smart/device/out/" + unit.dev_id, payload, qos=1)
            got = stamps.wait(lambda _, m: m[2] == payload, 10, mark)
            if got is not None:
                times.append((got[0] - sent) * 1000)
    finally:
        client.loop_stop()
        client.disconnect()
    return times


# ---- offer to first frame ----------------------------------------------------------

def decodes(h264):
    """Whether ffmpeg decodes a first picture from the Annex-B file."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", h264, "-frames:v", "1", "-f", "rawvideo",
                        "-pix_fmt", "gray", "-"], capture_output=True)
    return r.returncode == 0 and len(r.stdout) > 0


def is_offer(stamps, msg):
    return stamps.plain(msg[2]).get("data", {}).get("header", {}).get("type") == "offer"


def bench_p2p(unit, stamps, sessions, work, report):
    """(offer to connected, offer to first decodable frame) of each P2P live session, ms:
    from the offer's arrival at the broker's subscribers."""
    connected, first = [], []
    for i in range(sessions):
        mark = stamps.mark()
        phone = PhoneSession(unit.p2p_argv("session"))
        try:
            failed = phone.start_live()
            offer = stamps.wait(is_offer, 5, mark)
            if failed or offer is None:
                report.fail("P2P session %d: %s" % (i, failed or "no offer seen"))
                continue
            video = os.path.join(work, "p2p%d.h264" % i)
            media = phone.request({"op": "media", "seconds": 20, "until_frames": 1, "video": video}, 80) or {}
            got = media.get("frames") or []
            if not got or not got[0].get("key") or not decodes(video):
                report.fail("P2P session %d: no decodable first frame" % i)
                continue
            connected.append((phone.first_at - offer[0]) * 1000)
            first.append(got[0]["at"] - offer[0] * 1000)
        finally:
            phone.close()
    return connected, first


def bench_webrtc(unit, sessions, work, report):
    """(offer to connected, offer to first decoded frame) of each WebRTC session of the
    viewer page, ms, as the page measures them."""
    connected, first = [], []
    page = ViewerPage(unit, os.path.join(work, "page.log"))
    try:
        if not page.ready():
            report.fail("the viewer page did not load (see %s)" % os.path.join(work, "page.log"))
            return connected, first
        page.call("viewerConnect", {"url": "ws://127.0.0.1:%d" % BROKER_WS_PORT, "user": VIEWER_USER,
                                    "password": VIEWER_PASSWORD, "device": unit.dev_id, "prefix": "viewer"})
        for i in range(sessions):
            sid = "bench%d" % i
            page.call("viewerStart", {"sid": sid, "mic": False, "token": [{"urls": "stun:127.0.0.1:%d" % TURN_PORT}]})
            end = time.monotonic() + 60
            stats = {}
            while time.monotonic() < end:
                stats = page.call("viewerSummary", sid)
                if stats.get("offerToFirstFrameMs", -1) >= 0 and stats.get("offerToConnectedMs", -1) >= 0:
                    break
                time.sleep(0.2)
            page.call("viewerClose", sid)
            if stats.get("offerToFirstFrameMs", -1) < 0 or stats.get("offerToConnectedMs", -1) < 0:
                report.fail("WebRTC session %d: no decoded frame (%s)" % (i, stats.get("connectionState")))
                continue
            connected.append(stats["offerToConnectedMs"])
            first.append(stats["offerToFirstFrameMs"])
    except UnitError as e:
        report.fail("viewer page: %s" % e)
    finally:
        page.close()
    return connected, first


# ---- the run ---------------------------------------------------------------------

def run(unit, quick, work, report):
    interval = 3.0 if quick else 8.0
    report.line("the whole unit (door_station)", "figure", "reference")
    bench_viewers(unit, VIEWER_COUNTS[:1] if quick else VIEWER_COUNTS, interval, report)

    stamps = Stamps(unit, "smart/device/out/" + unit.dev_id, "smart/device/in/" + unit.dev_id)
    try:
        presses, sizes = bench_doorbell(unit, stamps, 1 if quick else 4, report)
        size = max(sizes or [0])
        broker = broker_round_trips(unit, stamps, size, 3 if quick else 20) if sizes else []
        report.line("doorbell press -> notification p50/p95", spread(presses),
                    "broker publish -> receive %s (%d B)" % (spread(broker), size))
        connected, first = bench_p2p(unit, stamps, 1 if quick else 3, work, report)
        report.line("P2P offer -> first frame p50/p95", spread(first), "offer -> connected %s" % spread(connected))
    finally:
        stamps.stop()

    connected, first = bench_webrtc(unit, 1 if quick else 3, work, report)
    report.line("WebRTC offer -> first frame p50/p95", spread(first), "offer -> connected %s" % spread(connected))


def main():
    p = argparse.ArgumentParser(description="The whole unit's memory, CPU per viewer, doorbell and first-frame "
                                "times, each beside its reference.")
    p.add_argument("--build", default="build/release")
    p.add_argument("--quick", action="store_true", help="each figure once, briefly (a self-check)")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("unit benchmarks skipped: the unit needs root for its namespaces")
        return 0
    work = tempfile.mkdtemp(prefix="zubo_unit_bench_")
    unit = Unit(args.build, os.path.join(work, "board"), fresh=True)
    report = Report()
    try:
        unit.start()
        if not unit.provision() or not unit.wait_online():
            raise UnitError("the unit did not come online; see %s" % unit.unit_log)
        end = time.monotonic() + 60
        while unit.p2p_password() == "" and time.monotonic() < end:
            time.sleep(0.5)
        time.sleep(2)  # start-up work done
        run(unit, args.quick, work, report)
    except (UnitError, OSError) as e:
        report.fail(str(e))
    finally:
        unit.stop()
        if not os.environ.get("ZUBO_UNIT_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())

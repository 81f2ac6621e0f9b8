#!/usr/bin/python3
"""The whole unit on this host: the door station's program on the simulated board with
every local stand-in it needs, in network, IPC, mount and PID namespaces of its own (the
build's cloud endpoints are fixed loopback ports; the unit's System V queue goes with its
IPC namespace; its /etc/hosts names the object store; its processes end with the
launcher, even when the launcher is killed). Used by `make run` (interactive)
and by the end-to-end tests (non-interactive). Needs root (for the namespaces).

    unit.py [--build DIR] [--board DIR] [run [--fresh] [--no-host-link]]   (make run [RUN_ARGS=...])
    unit.py [--board DIR] board|phone|p2p ARGS... | unlock 1|2 | dp ID VALUE | notifications [--out DIR]
                                                  (beside a running unit)

Python use (tests):

    from unit import Unit
    with Unit(build="build/release", board="/tmp/x/board", fresh=True) as u:
        u.start()                 # namespace, broker, cloud, relay, coturn, board, program
        u.provision()             # token through the LAN channel (tools/phone session)
        u.wait_online()           # the program's MQTT session is up (True/False)
        u.board("press", "1")     # tools/board on the unit's board root
        u.phone("discover", "--count", "1")   # tools/phone/phone.py in the namespace
        u.cloud({"cmd": "get_device", "dev_id": u.dev_id})   # test cloud control port
    # stop(): everything it started, by pid; the namespaces go with them. A launcher
    # killed outright takes them along too: the namespaces' holder dies with it.

Unit API (kept stable; later additions only add):
  Unit(build, board, fresh=False, host_link=False, log=None)
      build: the build folder (bin/door_station, bin/board, bin/p2pcall); board: the
      board root (state of the unit; kept across runs unless fresh); host_link: a veth
      link to the host (host 198.51.100.1, unit 198.51.100.10) so the viewer page is reachable
      from the host (VIEWER_URL, its broker VIEWER_BROKER_URL, the STUN server of its
      sessions VIEWER_STUN_URL; the page reads them from viewer.json beside it), and at
      page_url on the host's loopback, where a browser grants the page the microphone; one unit
      on the machine has it at a time, the others wait up to HOST_LINK_WAIT s; HostLinkError
      when the host still routes that range then; log: a function taking one line of progress text.
  start(station_stdin=None, station_out=None): starts all; the indoor station reads
      its commands from station_stdin (None: a pipe, see station_send) and writes to
      station_out (None: station_log). Raises UnitError with a clear text when
      something does not start.
  provision(token=None, timeout=60) -> bool: binds the unit as the phone app does on a
      wired network (the token in the LAN channel's token frame); True once the cloud
      saw it activated (at once for an activated unit). wait_online(timeout=90) ->
      bool: the program says it is online and the broker holds its session;
      online(), activated(): the same without waiting.
  identity: the cloud's registry entry of the unit (uuid, auth_key, dev_id, sec_key,
      local_key, encrypt_key, schema, storage ...), kept beside the board across runs.
  stop(): idempotent; also at exit of a `with` block.
  Paths and ports: board_root, run_dir (the stand-ins' files), unit_log (program
      output), station_log, broker_log, cloud_ca, cloud_control_port, broker_tls_port
      (8883), broker_plain_port (1883, user "cloud"), broker_ws_port (websockets, user
      "viewer"), relay ports relay_tcp/relay_udp, turn_port, stun_url; identity:
      uuid, auth_key, dev_id, sec_key, local_key, mqtt_password; cloud/viewer
      passwords CLOUD_USER/CLOUD_PASSWORD, VIEWER_USER/VIEWER_PASSWORD.
  netns_argv(argv) -> argv run inside the network, IPC and mount namespaces;
      run(argv, **kw) -> subprocess.CompletedProcess inside them; spawn(argv, **kw) ->
      Popen inside them (stopped by stop() too). run, spawn, board, phone and p2p start
      their processes in the unit's PID namespace as well: they end with the unit.
  board(*args, **kw), phone(*args, **kw), p2p(*args, relay=None, **kw): tools/board,
      tools/phone/phone.py and `phone.py p2p` with this unit's device, broker and key
      (CompletedProcess, text; pass timeout=); relay (from relay_tokens()) is offered
      to the phone beside STUN, as the cloud does.
  phone_argv(*args), p2p_argv(*args, relay=None): the same as argument lists (for Popen).
  relay_tokens() -> {"tcpRelay": token, "udpRelay": token}: a new relay session the
      unit's relay serves from now on, one token per transport, each with a session id
      ("sessionId"), user name and credential of its own made up now (kept only in
      files root alone reads; one session per call); relay_log: the relay's event lines
      ("complete TRANSPORT SID CLIENTTYPE" ..., tools/relay/relay.py).
  block_direct_path() -> lift: blocks the direct (ICE) path between the phone's side
      and the program: in the unit's namespace every UDP datagram that is neither to nor
      from STUN (coturn) or the UDP relay is dropped on arrival, while the broker, STUN
      and both relays still answer. lift() removes the block (once more: no effect);
      it also goes with the namespace at stop().
  PhoneSession(argv): a `p2p ... session` (request(obj, timeout), next(timeout),
      start_live() -> None or what failed, close(); first_at: when its first line came).
  Unit.attach(board): the unit another launcher runs on that board (make run).
  p2p_password(): the P2P password the unit reported to the cloud.
  dp_control_args(dps): phone.py arguments of one DP command over the LAN channel.
  cloud(obj) -> dict: one test cloud control command; cloud_log(clear=True) -> list.
  stop_cloud(), start_cloud(): the test cloud (HTTPS API, bootstrap, object storage,
      app relay) goes away and comes back on the same ports, the broker staying up;
      the restarted cloud knows the unit as the stopped one left it (registry entry
      kept; stored objects and faults are not). Both do nothing when already so;
      not for an attached unit.
  station_send(line): one command to the indoor station (when started with a pipe).
  watch_cloud(*topics) -> CloudWatch (messages, wait(pred, timeout, since), mark(),
      since(mark)); dps_of(msg) -> the DPs of a report; station_frames() -> [(ms,
      bytes)] the station received; fetch(url) -> (status, bytes) of a signed storage
      address.
  program_pid: the door_station process id; start_program(), stop_program(sig,
      timeout) -> exit status (None when it did not end); restart_after_reboots():
      from now on a reboot of the board (exit status REBOOT_EXIT_STATUS) starts the
      program again, as `make run` does.
  ViewerPage(unit, log_path, from_host=False, mic=None): the browser viewer page in the
      unit's namespace, or from_host in a browser on the host at page_url; mic: a WAV
      file as the browser's microphone; ready(), call(fn, arg) -> value, close().
  queues() -> the System V message queue ids in the unit's IPC namespace.
  files_dir: where the commands beside the running unit save their files (the help's).
  time_config() -> the cloud's time settings of the unit; unit_day(config, now) -> the
      unit's local day (datetime.date) at now, by which it files its recordings.
  running() -> bool: the unit's namespaces still stand (for an attached unit: the ones
      it attached to).
"""
import argparse
import base64
import ctypes
import datetime
import fcntl
import hashlib
import json
import os
import queue
import secrets
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PYTHON = "/usr/bin/python3"
PAGEVIEW = os.path.join(SRC, "tools", "webviewer", "pageview.py")
TESTCLOUD = os.path.join(SRC, "tools", "testcloud", "testcloud.py")
PHONE = os.path.join(SRC, "tools", "phone", "phone.py")
RELAY = os.path.join(SRC, "tools", "relay", "relay.py")
MQTT_PEER = os.path.join(SRC, "tools", "testcloud", "mqtt_peer.py")
NS_INIT = os.path.join(SRC, "tools", "unit", "ns_init.py")
WEBVIEWER_DIR = os.path.join(SRC, "tools", "webviewer")

# Fixed by the build: the bootstrap ports of the regions and the broker's ports.
BOOTSTRAP = {"AY": 9441, "AZ": 9442, "EU": 9443, "UE": 9444, "WE": 9445}
API_PORT = 8443
STORAGE_PORT = 443
STORAGE_DOMAIN = "storage.test"
STORAGE_BUCKET = "zb-media"
BROKER_TLS_PORT = 8883
BROKER_PLAIN_PORT = 1883
BROKER_WS_PORT = 9001
PAGE_PORT = 8080
PAGE_HOST_PORT = 8080  # the viewer page on the host's loopback (page_url)
RELAY_TCP_PORT = 7701
RELAY_UDP_PORT = 7702
RELAY_DOMAIN = "localhost"  # a relay token's domain: only its tcp6/udp6 addresses would use it
DIRECT_BLOCK_TABLE = "zubo_direct_block"  # block_direct_path()'s nftables table
TURN_PORT = 3478
# Seconds a stand-in (broker, cloud, relay, coturn, page, indoor station) may take to
# come up: many units start at once on a loaded machine, each with its Python peers.
START_BUDGET = 90
# The unit's LAN (and the host link's): a documentation range the host's own
# networks are checked not to use.
LAN_NET = "198.51.100.0/24"
UNIT_IP = "198.51.100.10"
HOST_IP = "198.51.100.1"
# The viewer page, its broker and the STUN server its sessions use, as a browser on the
# host reaches them.
VIEWER_URL = "http://%s:%d/index.html" % (UNIT_IP, PAGE_PORT)
VIEWER_BROKER_URL = "ws://%s:%d" % (UNIT_IP, BROKER_WS_PORT)
VIEWER_STUN_URL = "stun:%s:%d" % (UNIT_IP, TURN_PORT)
# One unit on the machine has the host link at a time, whichever checkout or ctest
# started it: the lock is held while it does. A unit waits this long for its turn,
# and for the last holder's link to go with its namespace.
HOST_LINK_LOCK = "/run/lock/zubo-unit-host-link"
HOST_LINK_WAIT = 600
CLOUD_USER, CLOUD_PASSWORD = "cloud", "Cloud-Pass-1"
VIEWER_USER, VIEWER_PASSWORD = "viewer", "Viewer-Pass-1"
VIEWER_PREFIX = "viewer"  # the viewer's topics at the broker: viewer/<device>/...
TURN_USER, TURN_PASSWORD, TURN_REALM = "unit", "Unit-Turn-1", "zubo.test"
PROGRAM = "/customer/door_station"
REBOOT_EXIT_STATUS = 77  # the host board's reboot ends the program with this status
MD5_LIST = "customer/ApplicantMD5"
# The prompt and picture files of the board's /customer/res, made by ffmpeg: name, arguments.
RESOURCES = (
    ("Unlock.aac", ["-f", "lavfi", "-i", "sine=frequency=880:sample_rate=8000:duration=0.6", "-c:a", "aac",
                    "-b:a", "32k", "-f", "adts"]),
    ("logo.jpg", ["-f", "lavfi", "-i", "testsrc2=size=640x360:duration=1", "-frames:v", "1", "-f", "mjpeg"]),
)
CLONE_NEWNET = 0x40000000
CLONE_NEWPID = 0x20000000
PROGRAM_ONLINE = "mqtt is online"  # the program's own line once its cloud session is up
LAN_TOKEN_FRAME = 12  # the LAN channel's token frame: binds a wired unit
CMD_MEDIA = 6  # the P2P session's media command: request id, words (stream, mode)
LIVE_START = ((501, [0, 0]), (502, [0, 4]))  # video of the main stream live, then audio
PROTO_EVENT = 43
DOOR_UNLOCK_DPS = {1: 241, 2: 242}
DP_PICTURE_URL = "154"  # the doorbell picture's address
DP_SD_RECORD = 150  # the SD-record switch (off until the app turns it on)
DP_REPORT_WAIT = 5  # seconds `dp` and `unlock` wait for the unit's report of the DP
# The unit's local time: UTC shifted by the zone the cloud gives it (this one until it
# gives one), an hour more within one of the cloud's summer intervals.
UNIT_TIME_ZONE = "+08:00"
SUMMER_SHIFT = 3600


def _schema():
    """The unit's DP schema as the cloud hands it out at activation."""
    enums = {108: 3, 106: 3, 151: 3, 119: 8, 175: 2, 176: 2, 179: 3, 190: 2, 199: 4, 146: 3, 239: 2, 240: 2}
    # The door unlocks 241 and 242 are bools: the application takes them as commands and
    # reports the doors' unlock state on them.
    kinds = {"bool": (105, 101, 103, 104, 107, 134, 168, 150, 112, 111, 116, 132, 161, 170, 174, 138, 148, 232,
                      241, 242),
             "value": (110, 117, 145, 147), "string": (169, 109, 177, 136, 231)}
    props = {"bool": {"type": "bool"}, "value": {"type": "value", "min": 0, "max": 100000, "scale": 0},
             "string": {"type": "string", "maxlen": 255}}
    dps = [{"id": dp, "mode": "rw", "type": "obj", "property": props[kind]} for kind, ids in kinds.items() for dp in ids]
    dps += [{"id": dp, "mode": "ro" if dp in (239, 240) else "rw", "type": "obj",
             "property": {"type": "enum", "range": [str(i) for i in range(n)]}} for dp, n in enums.items()]
    dps.append({"id": 154, "mode": "rw", "type": "raw"})  # the doorbell picture's address
    return sorted(dps, key=lambda dp: dp["id"])


def unit_day(config, now):
    """The unit's local day at now (POSIX seconds), by which it files its recordings,
    under the cloud's time settings of it ({"stdTimeZone": "+08:00", "dstIntervals":
    [[start, end], ...]}, the dynamic configuration the unit fetches)."""
    zone = config.get("stdTimeZone") or UNIT_TIME_ZONE
    hours, minutes = zone.lstrip("+-").split(":")
    offset = (-1 if zone.startswith("-") else 1) * (int(hours) * 3600 + int(minutes) * 60)
    if any(start <= now <= end for start, end in config.get("dstIntervals") or []):
        offset += SUMMER_SHIFT
    return datetime.datetime.fromtimestamp(int(now) + offset, datetime.timezone.utc).date()


def host_routes_to_unit():
    """The host's routes that reach UNIT_IP, but the default one."""
    routes = subprocess.run(["ip", "-4", "route", "show", "match", UNIT_IP], capture_output=True,
                            text=True).stdout.splitlines()
    return [r for r in routes if not r.startswith("default")]


class UnitError(Exception):
    """Something the unit needs did not start; the text says what."""


class HostLinkError(UnitError):
    """The host link cannot be made; the unit could start without it."""


def _alnum(n, alphabet=string.ascii_letters + string.digits):
    return "".join(secrets.choice(alphabet) for _ in range(n))


def _write_private(path, obj):
    """obj as JSON in a file only its owner reads, replaced whole."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(obj, f)
    os.replace(tmp, path)


def _wait(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)


class _Attached:
    """The namespace holder of a unit another launcher runs."""

    def __init__(self, pid):
        self.pid = pid


class CloudWatch:
    """The cloud's view of topics of the unit's broker (tools/testcloud/mqtt_peer.py
    sub): every message as mqtt_peer prints it (a dict; "plain" added: the frame's
    plaintext parsed as JSON, None for none), in arrival order."""

    def __init__(self, proc):
        self.proc = proc
        self.messages = []
        self._cond = threading.Condition()
        self._ready = False
        self.ended = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            with self._cond:
                if line == "READY":
                    self._ready = True
                elif line.startswith("{"):
                    msg = json.loads(line)
                    try:
                        msg["plain"] = json.loads(msg["frame"]["plain"])
                    except (KeyError, TypeError, ValueError):
                        msg["plain"] = None
                    self.messages.append(msg)
                self._cond.notify_all()
        with self._cond:
            self.ended = True  # the subscriber ended: its unit stopped, or it was stopped
            self._cond.notify_all()

    def wait_ready(self, timeout=20):
        with self._cond:
            return self._cond.wait_for(lambda: self._ready, timeout)

    def wait(self, pred, timeout=30, since=0):
        """The first message from index since on that pred accepts; None at time-out."""
        def found():
            return next((m for m in self.messages[since:] if pred(m)), None)
        with self._cond:
            self._cond.wait_for(lambda: found() is not None or self.ended or self.proc.poll() is not None, timeout)
            return found()

    def mark(self):
        with self._cond:
            return len(self.messages)

    def since(self, mark):
        with self._cond:
            return list(self.messages[mark:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self._thread.join(5)
        self.proc.stdout.close()


class PhoneSession:
    """tools/phone `p2p ... session`: one JSON request a line, one answer line each
    (see tools/phone/p2p_phone.py). The first line says whether the session stands."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self._empty = queue.Empty
        self.first_at = None  # wall clock (s) of the first line: the session stood or failed
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if self.first_at is None:
                self.first_at = time.time()
            try:
                self.lines.put(json.loads(line))
            except ValueError:
                pass
        self.lines.put(None)

    def next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except self._empty:
            return None

    def request(self, req, timeout=30):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        return self.next(timeout)

    def start_live(self, timeout=90):
        """Waits for the session, logs in and starts video and audio; None, or what failed."""
        if self.next(timeout) != {"connected": True}:
            return "no P2P session"
        if self.request({"op": "login"}) != {"ok": True}:
            return "login refused"
        for req, words in LIVE_START:
            self.request({"op": "cmd", "cmd": CMD_MEDIA, "sub": 0, "req": req, "words": words})
            answer = self.request({"op": "answer", "timeout": 20})
            if not answer or not answer.get("ok") or answer.get("words") != [0, 1]:
                return "start %d refused: %s" % (req, answer)
        return None

    def close(self):
        if self.proc.poll() is None:
            try:
                self.request({"op": "quit"}, 5)
            except OSError:
                pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


def dps_of(msg):
    """The DPs a device report (protocol 4) carries, else {}."""
    plain = msg.get("plain") or {}
    return plain.get("data", {}).get("dps", {}) if plain.get("protocol") == 4 else {}


class _InNamespace:
    """Moves the calling thread into a namespace of a process for the block: "net"
    (sockets made inside stay bound to it) or "pid_for_children" (processes forked
    inside are born in its PID namespace)."""

    _libc = ctypes.CDLL(None, use_errno=True)
    _flags = {"net": CLONE_NEWNET, "pid_for_children": CLONE_NEWPID}

    def __init__(self, pid, kind):
        self.path = "/proc/%d/ns/%s" % (pid, kind)
        self.kind = kind

    def __enter__(self):
        self.home = os.open("/proc/thread-self/ns/" + self.kind, os.O_RDONLY)
        try:
            fd = os.open(self.path, os.O_RDONLY)
            try:
                if self._libc.setns(fd, self._flags[self.kind]) != 0:
                    raise UnitError("cannot enter the unit's namespace %s: %s" % (
                        self.kind, os.strerror(ctypes.get_errno())))
            finally:
                os.close(fd)
        except BaseException:
            os.close(self.home)
            raise

    def __exit__(self, *exc):
        self._libc.setns(self.home, self._flags[self.kind])
        os.close(self.home)


class _InNetns(_InNamespace):
    def __init__(self, pid):
        super().__init__(pid, "net")


def _pipe(src, dst):
    """Copies src to dst until src ends, then ends dst's sending side."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class _LoopbackForward:
    """A port on the host's loopback forwarded to a port on the loopback of the unit's
    network namespace, one thread pair per connection: the viewer page at a loopback
    address, which browsers treat as a secure context (they grant it the microphone).
    The wanted port, else any free one when the host uses it."""

    def __init__(self, holder_pid, port, target_port):
        self.holder_pid = holder_pid
        self.target_port = target_port
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.server.bind(("127.0.0.1", port))
        except OSError:
            self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, name="page-forward", daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self._serve, args=(client,), name="page-forward-conn", daemon=True).start()

    def _serve(self, client):
        with _InNetns(self.holder_pid):
            inner = socket.socket()
        with client, inner:
            try:
                inner.connect(("127.0.0.1", self.target_port))
            except OSError:
                return
            back = threading.Thread(target=_pipe, args=(inner, client), name="page-forward-back", daemon=True)
            back.start()
            _pipe(client, inner)
            back.join()

    def close(self):
        try:
            self.server.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.server.close()


class Unit:
    def __init__(self, build="build/release", board="build/board", fresh=False, host_link=False, log=None):
        self.build = os.path.abspath(build)
        self.board_root = os.path.abspath(board)
        self.fresh = fresh
        self.host_link = host_link
        self.log = log or (lambda text: None)
        self.state_dir = self.board_root + ".stand-ins"  # kept beside the board: the cloud's CA and registry
        self.run_dir = None
        self.procs = []  # (name, Popen), started in order
        self.holder = None
        self.veth = None
        self._host_link_lock = None
        self._page_forward = None
        self.page_url = None
        self.program = None
        self._stopping = False
        self.station = None
        self._control = None
        self._control_buf = b""
        self.cloud_control_port = 0
        self.broker_tls_port = BROKER_TLS_PORT
        self.broker_plain_port = BROKER_PLAIN_PORT
        self.broker_ws_port = BROKER_WS_PORT
        self.relay_tcp = RELAY_TCP_PORT
        self.relay_udp = RELAY_UDP_PORT
        self.turn_port = TURN_PORT
        self.stun_url = "stun:127.0.0.1:%d" % TURN_PORT
        self.unit_log = os.path.join(self.board_root, "unit.log")
        self.identity = {}
        self.attached = False
        self._netns = None  # the network namespace of the unit (running())
        self._broker_mark = 0
        self._unit_mark = 0

    # ---- identity -------------------------------------------------------------

    @property
    def uuid(self):
        return self.identity["uuid"]

    @property
    def auth_key(self):
        return self.identity["auth_key"]

    @property
    def dev_id(self):
        return self.identity["dev_id"]

    @property
    def sec_key(self):
        return self.identity["sec_key"]

    @property
    def local_key(self):
        return self.identity["local_key"]

    @property
    def mqtt_password(self):
        return hashlib.md5(self.sec_key.encode()).hexdigest()[8:24]

    @property
    def program_pid(self):
        return self.program.pid if self.program else 0

    @property
    def cloud_ca(self):
        return os.path.join(self.build, "cloud-ca", "ca.pem")

    @property
    def broker_log(self):
        return os.path.join(self.run_dir, "broker.log")

    @property
    def relay_log(self):
        return os.path.join(self.run_dir, "relay.log")

    def _relay_tokens_path(self):
        return os.path.join(self.run_dir, "relay_tokens.json")

    @property
    def station_log(self):
        return os.path.join(self.board_root, "station.log")

    def _running_path(self):
        return os.path.join(self.state_dir, "running.json")

    @property
    def files_dir(self):
        """Where the commands beside the running unit save what the phone gets (pictures,
        live view, playback): beside the board, not in the folder they run in."""
        return self.board_root + ".phone"

    def save_running(self):
        """Tells other commands (unit.py phone|p2p|board|notifications) how to
        reach this running unit."""
        with open(self._running_path(), "w") as f:
            json.dump({"holder": self.holder.pid, "build": self.build, "run_dir": self.run_dir,
                       "cloud_control_port": self.cloud_control_port, "identity": self.identity}, f)

    @classmethod
    def attach(cls, board="build/board"):
        """The unit a launcher runs on this board, for commands beside it (stop() leaves
        it running)."""
        unit = cls(board=board)
        try:
            with open(unit._running_path()) as f:
                state = json.load(f)
        except (OSError, ValueError):
            raise UnitError("no unit runs on %s (start it with make run)" % unit.board_root)
        unit.build, unit.run_dir, unit.identity = state["build"], state["run_dir"], state["identity"]
        unit.cloud_control_port = state["cloud_control_port"]
        unit.holder = _Attached(state["holder"])
        try:
            unit._netns = os.readlink("/proc/%d/ns/net" % unit.holder.pid)
            with _InNetns(unit.holder.pid):
                unit._control = socket.create_connection(("127.0.0.1", unit.cloud_control_port), timeout=60)
        except OSError:
            raise UnitError(unit.stopped_text())
        unit.attached = True
        return unit

    def running(self):
        """Whether the unit's namespaces still stand (attached: the ones it attached to)."""
        try:
            return self.holder is not None and os.readlink("/proc/%d/ns/net" % self.holder.pid) == self._netns
        except OSError:
            return False

    def stopped_text(self):
        return "the unit on %s is no longer running" % self.board_root

    def _registry_path(self):
        return os.path.join(self.state_dir, "registry.json")

    def _load_identity(self):
        """The registry entry of the unit's device: kept from the last run, else a fresh one."""
        try:
            with open(self._registry_path()) as f:
                devices = json.load(f)["devices"]
            if devices:
                self.identity = devices[0]
                return
        except (OSError, ValueError, KeyError):
            pass
        self.identity = {
            "uuid": "zubo" + secrets.token_hex(8),
            "auth_key": _alnum(32),
            "dev_id": "6c" + _alnum(20, string.ascii_lowercase + string.digits),
            "sec_key": _alnum(16, string.ascii_lowercase + string.digits),
            "local_key": _alnum(16, string.ascii_lowercase + string.digits),
            "tokens": [],
            "schema_id": "doorst0001",
            "schema": _schema(),
            "encrypt_key": _alnum(16),
        }

    def _save_identity(self):
        entry = self.identity
        if self._control is not None:
            try:
                answer = self.cloud({"cmd": "get_device", "dev_id": self.dev_id})
                if answer.get("ok"):
                    entry = answer["device"]
            except (OSError, UnitError, ValueError):
                pass
        tmp = self._registry_path() + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"devices": [entry]}, f)
        os.replace(tmp, self._registry_path())

    # ---- processes in the namespace -------------------------------------------

    def netns_argv(self, argv, cwd=None):
        ns = "/proc/%d/ns/" % self.holder.pid
        return ["nsenter", "--net=" + ns + "net", "--ipc=" + ns + "ipc", "--mount=" + ns + "mnt",
                "--wd=" + (cwd or os.getcwd()), "--"] + list(argv)

    def _in_pid_namespace(self):
        """Processes forked in the block are born in the unit's PID namespace: they end
        with it, whatever ends the launcher. nsenter joins the others and execs, so
        their pids are the programs' own."""
        return _InNamespace(self.holder.pid, "pid_for_children")

    def run(self, argv, **kw):
        return self._run_in(self.netns_argv(argv, kw.pop("cwd", None)), **kw)

    def _run_in(self, ns_argv, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        with self._in_pid_namespace():
            return subprocess.run(ns_argv, **kw)

    def spawn(self, argv, name=None, **kw):
        kw.setdefault("start_new_session", True)  # a terminal's Ctrl-C reaches the launcher only
        with self._in_pid_namespace():
            proc = subprocess.Popen(self.netns_argv(argv, kw.pop("cwd", None)), **kw)
        self.procs.append((name or os.path.basename(argv[0]), proc))
        return proc

    def _spawn_logged(self, name, argv, cwd=None, stdout=None):
        out = open(os.path.join(self.run_dir, name + ".log"), "wb") if stdout is None else stdout
        try:
            return self.spawn(argv, name=name, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        finally:
            if stdout is None:
                out.close()

    def _check_alive(self, name, proc):
        if proc.poll() is not None:
            raise UnitError("%s ended at start (status %s); its output: %s" % (
                name, proc.returncode, os.path.join(self.run_dir, name + ".log")))

    def _port_open(self, port, host="127.0.0.1"):
        with _InNetns(self.holder.pid):
            s = socket.socket()
        s.settimeout(0.5)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False
        finally:
            s.close()

    def _wait_port(self, name, proc, port, timeout=START_BUDGET):
        def up():
            self._check_alive(name, proc)
            return self._port_open(port)
        if not _wait(up, timeout, 0.1):
            raise UnitError("%s did not listen on port %d within %d s" % (name, port, timeout))

    # ---- start ------------------------------------------------------------------

    def start(self, station_stdin=None, station_out=None):
        if os.geteuid() != 0:
            raise UnitError("the unit needs root: it runs in a network namespace of its own "
                            "(the build's cloud ports are fixed); run it as root, e.g. sudo make run")
        for tool in (os.path.join(self.build, "bin", "door_station"), os.path.join(self.build, "bin", "board")):
            if not os.access(tool, os.X_OK):
                raise UnitError("%s is not built (make build)" % tool)
        if self.fresh:
            shutil.rmtree(self.board_root, ignore_errors=True)
            shutil.rmtree(self.state_dir, ignore_errors=True)
        os.makedirs(self.state_dir, exist_ok=True)
        self.run_dir = tempfile.mkdtemp(prefix="zubo_unit_")
        os.chmod(self.run_dir, 0o755)  # the broker runs as its own user
        try:
            self._load_identity()
            self._start_netns()
            self._start_broker()
            self._start_cloud()
            self._start_relay()
            self._start_coturn()
            self._start_page()
            self._install_program()
            self._start_board(station_stdin, station_out)
            self.start_program()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_holder(self):
        """The holder of the unit's namespaces: unshare, whose child is the first process
        of the PID namespace (ns_init.py, the reaper of its orphans) with the
        namespace's own /proc. Killing the holder kills that child (--kill-child), and
        with it every process of the namespace; the holder gets SIGKILL when the thread
        that forked it ends (--pdeathsig), so a thread of its own forks it and lives as
        long as it does: the unit ends with the launcher, however the launcher ends."""
        argv = ["setpriv", "--pdeathsig", "KILL", "--",
                "unshare", "--net", "--ipc", "--mount", "--propagation", "private", "--pid", "--fork",
                "--kill-child", "--mount-proc", "--", PYTHON, NS_INIT]
        started = queue.Queue()

        def hold():
            try:
                proc = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE)
            except OSError as e:
                started.put(e)
                return
            with proc.stdout:
                ready = proc.stdout.readline() == b"ready\n"
            if not ready:
                proc.kill()
                proc.wait()
            started.put(proc if ready else "status %s" % proc.returncode)
            proc.wait()
        threading.Thread(target=hold, name="unit-holder", daemon=True).start()
        holder = started.get()
        if not isinstance(holder, subprocess.Popen):
            raise UnitError("unshare did not make the unit's namespaces (%s)" % holder)
        self.holder = holder
        self._netns = os.readlink("/proc/%d/ns/net" % holder.pid)

    def _take_host_link(self):
        """Waits for the machine's host link lock and for LAN_NET to leave the host's
        routes (a killed holder's link goes shortly after it)."""
        os.makedirs(os.path.dirname(HOST_LINK_LOCK), exist_ok=True)
        self._host_link_lock = open(HOST_LINK_LOCK, "a")
        deadline = time.monotonic() + HOST_LINK_WAIT
        in_use = []
        while True:
            try:
                fcntl.flock(self._host_link_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                in_use = host_routes_to_unit()
                if not in_use:
                    return
                fcntl.flock(self._host_link_lock, fcntl.LOCK_UN)
            except BlockingIOError:
                if not in_use:
                    self.log("unit: waiting for the host link: another unit on this machine has it")
                in_use = ["held by another unit (%s)" % HOST_LINK_LOCK]
            if time.monotonic() > deadline:
                self._host_link_lock.close()
                self._host_link_lock = None
                raise HostLinkError("the host already routes %s (%s), perhaps for another unit, so this "
                                    "unit gets no link to the host" % (LAN_NET, in_use[0].strip()))
            time.sleep(0.5)

    def _release_host_link(self):
        if self._host_link_lock is not None:
            self._host_link_lock.close()  # the next unit still waits for the link to go
            self._host_link_lock = None

    def _start_netns(self):
        # The namespaces live as long as a process is in them: the holder's child and the
        # stand-ins. System V queues live in the IPC namespace and go with it; the
        # mount namespace gives the unit its own /etc/hosts (the storage host names).
        self._start_holder()
        inside = [["ip", "link", "set", "lo", "up"]]
        if self.host_link:
            self._take_host_link()
            self.veth = "zu%d" % self.holder.pid
            self._ip(["link", "add", self.veth, "type", "veth", "peer", "name", "eth0", "netns", str(self.holder.pid)])
            self._ip(["addr", "add", HOST_IP + "/24", "dev", self.veth])
            self._ip(["link", "set", self.veth, "up"])
        else:
            # The unit's LAN without the host: a veth pair inside the namespace.
            inside += [["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "lan0"],
                       ["ip", "link", "set", "lan0", "up"]]
        inside += [["ip", "addr", "add", UNIT_IP + "/24", "brd", "+", "dev", "eth0"],
                   ["ip", "link", "set", "eth0", "up"],
                   ["ip", "route", "add", "default", "dev", "eth0"]]
        hosts = os.path.join(self.run_dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost %s %s.%s\n::1 localhost\n" % (STORAGE_DOMAIN, STORAGE_BUCKET, STORAGE_DOMAIN))
        inside.append(["mount", "--bind", hosts, "/etc/hosts"])
        for argv in inside:
            r = self.run(argv)
            if r.returncode != 0:
                raise UnitError("%s: %s" % (" ".join(argv), r.stderr.strip()))
        self.log("network namespace: holder pid %d%s" % (
            self.holder.pid, ", host link %s %s <-> unit %s" % (self.veth, HOST_IP, UNIT_IP) if self.veth else ""))

    def _ip(self, args):
        r = subprocess.run(["ip"] + args, capture_output=True, text=True)
        if r.returncode != 0:
            raise UnitError("ip %s: %s" % (" ".join(args), r.stderr.strip()))

    def _certs(self):
        """The build's test cloud certificates: the program trusts their CA (a build setting)."""
        certs = os.path.join(self.build, "cloud-ca")
        if not all(os.path.exists(os.path.join(certs, n)) for n in ("ca.pem", "server.pem", "server.key")):
            raise UnitError("%s has no test cloud CA (cloud-ca/): configure the build again" % self.build)
        return certs

    def _start_broker(self):
        certs = self._certs()
        conf_dir = os.path.join(self.run_dir, "broker")
        os.makedirs(conf_dir)
        for name in ("ca.pem", "server.pem", "server.key"):
            shutil.copy(os.path.join(certs, name), conf_dir)
        passwd = os.path.join(conf_dir, "passwd")
        users = [(self.dev_id, self.mqtt_password), (CLOUD_USER, CLOUD_PASSWORD), (VIEWER_USER, VIEWER_PASSWORD)]
        for i, (user, password) in enumerate(users):
            r = subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [passwd, user, password],
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise UnitError("mosquitto_passwd: " + r.stderr.strip())
        # The device reads only its command topics and writes only its output topics.
        with open(os.path.join(conf_dir, "acl"), "w") as f:
            f.write("user %s\ntopic readwrite #\n\nuser %s\ntopic readwrite viewer/#\n\n" % (CLOUD_USER, VIEWER_USER) +
                    "pattern read smart/device/in/%u\npattern read /av/d/%u\npattern read d/w/%u\n"
                    "pattern write smart/device/out/%u\npattern write d/log/%u\n"
                    "pattern write /av/moto/+/d/%u\npattern write log/log_seq/%u\n")
        conf = os.path.join(conf_dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("allow_anonymous false\npassword_file {d}/passwd\nacl_file {d}/acl\npersistence false\n"
                    "log_dest file {log}\nlog_type all\nconnection_messages true\n"
                    "listener {plain} 127.0.0.1\n"
                    "listener {tls} 127.0.0.1\ncafile {d}/ca.pem\ncertfile {d}/server.pem\nkeyfile {d}/server.key\n"
                    "listener {ws} 0.0.0.0\nprotocol websockets\n".format(
                        d=conf_dir, log=self.broker_log, plain=BROKER_PLAIN_PORT, tls=BROKER_TLS_PORT, ws=BROKER_WS_PORT))
        for name in os.listdir(conf_dir):  # mosquitto drops root and reads them as its own user
            os.chmod(os.path.join(conf_dir, name), 0o644)
        os.chmod(conf_dir, 0o755)
        open(self.broker_log, "w").close()
        os.chmod(self.broker_log, 0o666)  # written by the broker's own user
        proc = self._spawn_logged("mosquitto", ["mosquitto", "-c", conf])
        for port in (BROKER_PLAIN_PORT, BROKER_TLS_PORT, BROKER_WS_PORT):
            self._wait_port("mosquitto", proc, port)
        self.log("broker: mosquitto pid %d, TLS %d, plain %d, websockets %d" % (
            proc.pid, BROKER_TLS_PORT, BROKER_PLAIN_PORT, BROKER_WS_PORT))

    def _storage(self):
        """The object store of the unit's pictures and recordings (the cloud's storage stub)."""
        paths = {"mediaStor": "/media/" + self.dev_id, "log": "/log/" + self.dev_id,
                 "detect": "/detect/" + self.dev_id, "preset": "/preset/" + self.dev_id}
        config = {"provider": "s3", "ak": "AKIDUNITSTORAGE", "sk": self.identity.setdefault("storage_sk", _alnum(32)),
                  "expiration": str(int(time.time()) + 7 * 86400), "bucket": STORAGE_BUCKET,
                  "endpoint": STORAGE_DOMAIN, "region": "us-east-1", "mode": "normal", "token": "UNITSTORAGETOKEN",
                  "videoLongestTime": 300, "msgType": 1, "pathConfig": paths}
        return {"Motion": config, "MediaStor": config}

    def _start_cloud(self):
        self.identity["storage"] = self._storage()
        with open(self._registry_path() + ".start", "w") as f:
            json.dump({"devices": [self.identity]}, f)
        argv = [PYTHON, TESTCLOUD, "--host", "localhost", "--certs", self._certs(),
                "--registry", self._registry_path() + ".start", "--listen", "api=%d" % API_PORT,
                "--listen", "storage=%d" % STORAGE_PORT, "--storage-domain", STORAGE_DOMAIN]
        for name, port in BOOTSTRAP.items():
            argv += ["--listen", "%s=%d" % (name, port)]
        out_path = os.path.join(self.run_dir, "cloud.out")
        with open(out_path, "wb") as out, open(os.path.join(self.run_dir, "cloud.log"), "wb") as err:
            proc = self.spawn(argv, name="cloud", stdin=subprocess.DEVNULL, stdout=out, stderr=err)

        def control_port():
            self._check_alive("cloud", proc)
            with open(out_path) as f:
                for line in f:
                    words = line.split()
                    if len(words) == 3 and words[:2] == ["PORT", "control"]:
                        self.cloud_control_port = int(words[2])
                        return True
            return False
        if not _wait(control_port, START_BUDGET, 0.1):
            raise UnitError("the test cloud did not start; see %s" % os.path.join(self.run_dir, "cloud.log"))
        with _InNetns(self.holder.pid):
            self._control = socket.create_connection(("127.0.0.1", self.cloud_control_port), timeout=60)
        answer = self.cloud({"cmd": "relay", "broker": "127.0.0.1:%d" % BROKER_PLAIN_PORT, "prefix": VIEWER_PREFIX,
                             "user": CLOUD_USER, "password": CLOUD_PASSWORD, "dev_id": self.dev_id})
        if not answer.get("ok"):
            raise UnitError("the test cloud's app relay did not start: %s" % answer)
        self.log("cloud: testcloud pid %d, API %d, bootstrap %s, control %d" % (
            proc.pid, API_PORT, "-".join(str(p) for p in (min(BOOTSTRAP.values()), max(BOOTSTRAP.values()))),
            self.cloud_control_port))

    def _start_relay(self):
        tokens = self._relay_tokens_path()
        _write_private(tokens, [])  # relay_tokens() adds each session's
        proc = self._spawn_logged("relay", [PYTHON, RELAY, "serve", "--tokens", tokens,
                                            "--tcp", "127.0.0.1:%d" % RELAY_TCP_PORT,
                                            "--udp", "127.0.0.1:%d" % RELAY_UDP_PORT])
        self._wait_port("relay", proc, RELAY_TCP_PORT)
        self.log("relay: pid %d, TCP %d, UDP %d" % (proc.pid, RELAY_TCP_PORT, RELAY_UDP_PORT))

    def _start_coturn(self):
        turn_dir = os.path.join(self.run_dir, "coturn")
        os.makedirs(turn_dir)
        argv = ["turnserver", "-n", "--no-cli", "--lt-cred-mech", "--user=%s:%s" % (TURN_USER, TURN_PASSWORD),
                "--realm=" + TURN_REALM, "--listening-port=%d" % TURN_PORT, "--listening-ip=127.0.0.1",
                "--listening-ip=" + UNIT_IP, "--relay-ip=127.0.0.1", "--allow-loopback-peers",
                "--db=" + os.path.join(turn_dir, "turndb"), "--no-tls", "--no-dtls",
                "--pidfile=" + os.path.join(turn_dir, "turnserver.pid"),
                "--log-file=" + os.path.join(turn_dir, "turnserver.log"), "--no-stdout-log", "--simple-log",
                "--min-port=49200", "--max-port=65000"]
        proc = self._spawn_logged("coturn", argv)

        def answers():
            self._check_alive("coturn", proc)
            return self._stun_answers()
        if not _wait(answers, START_BUDGET, 0):
            raise UnitError("coturn did not answer STUN on port %d" % TURN_PORT)
        self.log("coturn: pid %d, STUN/TURN %d (user %s)" % (proc.pid, TURN_PORT, TURN_USER))

    def _stun_answers(self):
        with _InNetns(self.holder.pid):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.settimeout(0.2)
            s.sendto(bytes([0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42]) + b"unitprobe\0\0\1", ("127.0.0.1", TURN_PORT))
            s.recv(1500)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def _start_page(self):
        """The viewer page's server: the page and the settings it starts with (viewer.json)."""
        page_dir = os.path.join(self.run_dir, "page")
        os.makedirs(page_dir)
        os.symlink(os.path.join(WEBVIEWER_DIR, "index.html"), os.path.join(page_dir, "index.html"))
        with open(os.path.join(page_dir, "viewer.json"), "w") as f:
            json.dump({"broker": VIEWER_BROKER_URL, "user": VIEWER_USER, "password": VIEWER_PASSWORD,
                       "device": self.dev_id, "prefix": VIEWER_PREFIX, "stun": VIEWER_STUN_URL}, f)
        proc = self._spawn_logged("page", [PYTHON, "-m", "http.server", "--bind", "0.0.0.0", "--directory",
                                           page_dir, str(PAGE_PORT)])
        self._wait_port("page", proc, PAGE_PORT)
        if self.veth:  # the page's broker and STUN server are reached over the host link
            self._page_forward = _LoopbackForward(self.holder.pid, PAGE_HOST_PORT, PAGE_PORT)
            self.page_url = "http://127.0.0.1:%d/index.html" % self._page_forward.port

    def _install_program(self):
        """The program and its checksum list, as installed on the board."""
        customer = os.path.join(self.board_root, "customer")
        os.makedirs(customer, exist_ok=True)
        os.makedirs(os.path.join(self.board_root, "DeviceInfo", "zubo"), exist_ok=True)
        target = os.path.join(self.board_root, PROGRAM.lstrip("/"))
        shutil.copy(os.path.join(self.build, "bin", "door_station"), target + ".new")
        os.replace(target + ".new", target)
        with open(target, "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest()
        with open(os.path.join(self.board_root, MD5_LIST), "w") as f:
            f.write("%s  %s\n" % (digest, PROGRAM))
        with open(os.path.join(self.board_root, "DeviceInfo", "device.conf"), "w") as f:
            f.write("[Zubo]\nUUID = %s\nAUTHKEY = %s\n" % (self.uuid, self.auth_key))
        self._install_resources()
        # ifconfig on the board answers with the address eth0 has in the unit's namespace.
        r = self.board("inet", "eth0", "%s/%s" % (UNIT_IP, LAN_NET.split("/")[1]))
        if r.returncode != 0:
            raise UnitError("the board did not take eth0's address: %s" % r.stderr.strip())

    def _install_resources(self):
        """What the unit's flash holds under /customer/res: the build's OSD fonts and
        overlay pictures (tools/osd_res), the unlock prompt and the logo a doorbell
        notification shows when the camera has no picture (made once by ffmpeg)."""
        res = os.path.join(self.board_root, "customer", "res")
        built = os.path.join(self.build, "res", "customer", "res")
        if not os.path.isdir(built):
            raise UnitError("%s is not built (make build)" % built)
        shutil.copytree(built, res, dirs_exist_ok=True)
        for name, argv in RESOURCES:
            path = os.path.join(res, name)
            if os.path.exists(path):
                continue
            r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + argv + [path + ".new"],
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise UnitError("ffmpeg did not make %s: %s" % (path, r.stderr.strip()))
            os.replace(path + ".new", path)

    def _start_board(self, station_stdin, station_out):
        line = os.path.join(self.board_root, "dev", "ttyS2")
        if os.path.exists(line):
            os.remove(line)
        stdin = subprocess.PIPE if station_stdin is None else station_stdin
        with open(self.station_log, "wb") as log:
            self.station = self.spawn([os.path.join(self.build, "bin", "board"), "--root", self.board_root, "station"],
                                      name="station", stdin=stdin, stdout=station_out or log,
                                      stderr=subprocess.STDOUT, start_new_session=station_stdin is None)
        if not _wait(lambda: os.path.exists(line) or self.station.poll() is not None, START_BUDGET):
            raise UnitError("the simulated board's door bus did not appear")
        if self.station.poll() is not None:
            raise UnitError("the indoor station ended at start; see %s" % self.station_log)

    def start_program(self):
        """Starts door_station (again) on the board; its output goes to unit_log."""
        # online() looks at this run of the program only.
        self._broker_mark = os.path.getsize(self.broker_log)
        self._unit_mark = os.path.getsize(self.unit_log) if os.path.exists(self.unit_log) else 0
        # A terminal for its output, as the board's console: written line by line.
        master, slave = os.openpty()
        try:
            self.program = self.spawn([os.path.join(self.board_root, PROGRAM.lstrip("/"))], name="door_station",
                                      cwd=self.board_root, stdin=subprocess.DEVNULL, stdout=slave,
                                      stderr=slave)
        finally:
            os.close(slave)
        threading.Thread(target=self._copy_console, args=(master,), daemon=True).start()
        self.log("unit: door_station pid %d on board %s (output in %s)" % (
            self.program.pid, self.board_root, self.unit_log))

    def _copy_console(self, master):
        with open(self.unit_log, "ab") as out:
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the program's end closes the terminal
                    break
                if not data:
                    break
                out.write(data.replace(b"\r\n", b"\n"))
                out.flush()
        os.close(master)

    def stop_program(self, sig=signal.SIGTERM, timeout=30):
        """Signals door_station and waits for its end; its exit status (None: still running)."""
        self.program.send_signal(sig)
        try:
            return self.program.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def queues(self):
        """The System V message queue ids of the unit's IPC namespace."""
        r = self.run(["cat", "/proc/sysvipc/msg"])
        return [int(line.split()[1]) for line in r.stdout.splitlines()[1:] if line.strip()]

    # ---- use ----------------------------------------------------------------------

    def cloud(self, obj):
        """One control command of the test cloud; its answer."""
        if self._control is None:
            raise UnitError("the test cloud is not running")
        self._control.sendall((json.dumps(obj) + "\n").encode())
        while b"\n" not in self._control_buf:
            chunk = self._control.recv(65536)
            if not chunk:
                raise UnitError("the test cloud closed its control port")
            self._control_buf += chunk
        line, self._control_buf = self._control_buf.split(b"\n", 1)
        return json.loads(line)

    def _cloud_proc(self):
        """The running test cloud this launcher started, else None."""
        if self.attached:
            raise UnitError("the test cloud belongs to the launcher that runs the unit")
        return next((proc for name, proc in self.procs if name == "cloud" and proc.poll() is None), None)

    def stop_cloud(self):
        """Stops the test cloud, keeping its registry entry of the unit for start_cloud()."""
        proc = self._cloud_proc()
        if proc is None:
            return
        answer = self.cloud({"cmd": "get_device", "dev_id": self.dev_id})
        if answer.get("ok"):
            self.identity = answer["device"]
        self._control.close()
        self._control, self._control_buf = None, b""
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        self.log("cloud: stopped")

    def start_cloud(self):
        """Starts the test cloud again after stop_cloud(); UnitError when it does not start."""
        if self._cloud_proc() is None:
            self._start_cloud()

    def cloud_log(self, clear=True):
        return self.cloud({"cmd": "log", "clear": clear}).get("log", [])

    def board(self, *args, **kw):
        return self.run([os.path.join(self.build, "bin", "board"), "--root", self.board_root] + list(args), **kw)

    def phone_argv(self, *args):
        return self.netns_argv([PYTHON, PHONE] + list(args))

    def phone(self, *args, **kw):
        return self._run_in(self.phone_argv(*args), **kw)

    def dp_control_args(self, dps):
        """`phone.py` arguments of one DP command over the unit's LAN channel (its local key)."""
        return ["control", "--host", UNIT_IP, "--local-key", self.local_key, "--json",
                json.dumps({"dps": {str(k): v for k, v in dps.items()}})]

    def time_config(self):
        """The cloud's time settings of the unit (zone and summer intervals: unit_day())."""
        answer = self.cloud({"cmd": "get_device", "dev_id": self.dev_id})
        return answer.get("device", {}).get("dynamic_config", {}).get("config", {})

    def p2p_password(self):
        """The P2P password the unit last reported to the cloud ("" before any)."""
        answer = self.cloud({"cmd": "get_device", "dev_id": self.dev_id})
        kept = answer.get("device", {}).get("uploads", {}).get("p2p_password") or [""]
        return kept[-1] if isinstance(kept, list) else kept

    def p2p_argv(self, *args, relay=None):
        """`phone.py p2p` for this unit: signalling through the broker as the cloud, the
        unit's P2P password and local key, STUN at the unit's coturn; with relay (from
        relay_tokens()), also that relay session (the token then in a file root alone reads)."""
        token = {"ices": [{"urls": "stun:127.0.0.1:%d" % TURN_PORT}]}
        if relay:
            token.update(relay)
            path = os.path.join(self.run_dir, "phone_token_%s.json" % secrets.token_hex(4))
            _write_private(path, token)
            token_args = ["--token-file", path]
        else:
            token_args = ["--token-json", json.dumps(token)]
        return self.phone_argv("p2p", "--device", self.dev_id, "--broker", "127.0.0.1:%d" % BROKER_PLAIN_PORT,
                               "--key", self.local_key, "--user", CLOUD_USER, "--pass", CLOUD_PASSWORD,
                               "--password", self.p2p_password(), "--p2pcall",
                               os.path.join(self.build, "bin", "p2pcall"), *token_args, *args)

    def p2p(self, *args, relay=None, **kw):
        return self._run_in(self.p2p_argv(*args, relay=relay), **kw)

    def relay_tokens(self):
        """A new relay session of the unit's relay, as the cloud hands one to both peers of
        a call: {"tcpRelay": token, "udpRelay": token}. Each token has a session id, user
        name and credential of its own; the relay reads them from its tokens file when a
        peer first names the session."""
        made = {}
        for member, url in (("tcpRelay", "tcp4:127.0.0.1:%d" % RELAY_TCP_PORT),
                            ("udpRelay", "udp4:127.0.0.1:%d" % RELAY_UDP_PORT)):
            made[member] = {"urls": [url], "domain": RELAY_DOMAIN, "sessionId": "rs-" + secrets.token_hex(8),
                            "username": "u-" + secrets.token_hex(4), "credential": secrets.token_urlsafe(24)}
        path = self._relay_tokens_path()
        with open(path + ".lock", "w") as lock:  # another launcher's command may add its session too
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(path) as f:
                tokens = json.load(f)
            _write_private(path, tokens + list(made.values()))
        return made

    def block_direct_path(self):
        """Blocks the direct (ICE) path between the phone's side and the program: in the
        unit's namespace every UDP datagram that is neither to nor from STUN or the UDP
        relay is dropped on arrival, so ICE checks go unanswered while the broker, STUN
        and both relays still work. Returns lift(), which removes the block."""
        ports = "%d, %d" % (TURN_PORT, RELAY_UDP_PORT)
        rules = ("table inet %s {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                 "  udp sport != { %s } udp dport != { %s } drop\n }\n}\n" % (DIRECT_BLOCK_TABLE, ports, ports))
        r = self.run(["nft", "-f", "-"], input=rules)
        if r.returncode != 0:
            raise UnitError("the direct path was not blocked: nft: %s" % r.stderr.strip())

        def lift():
            self.run(["nft", "delete", "table", "inet", DIRECT_BLOCK_TABLE])  # once lifted, no table: no effect
        return lift

    def watch_cloud(self, *topics):
        """A CloudWatch of the topics (default: the unit's output topics), subscribed
        as the cloud's user, frames parsed under the unit's local key; stopped by stop()."""
        topics = topics or ("smart/device/out/" + self.dev_id, "/av/moto/+/d/" + self.dev_id)
        proc = self.spawn([PYTHON, MQTT_PEER, "--port", str(BROKER_PLAIN_PORT), "--user", CLOUD_USER, "--password",
                           CLOUD_PASSWORD, "--client-id", "cloud-watch-%d-%d" % (os.getpid(), len(self.procs)), "sub"] + list(topics) +
                          ["--frame-key", self.local_key], name="cloud-watch", stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        watch = CloudWatch(proc)
        if not watch.wait_ready():
            raise UnitError("the cloud's subscriber did not subscribe")
        return watch

    def station_frames(self):
        """The frames the indoor station received from the unit so far: (ms, bytes)."""
        frames = []
        try:
            with open(self.station_log, errors="replace") as f:
                for line in f:
                    head, sep, tail = line.partition("] rx ")
                    if sep and head.startswith("["):
                        frames.append((int(head[1:].split()[0]), bytes.fromhex(tail.strip())))
        except OSError:
            pass
        return frames

    def fetch(self, url):
        """A GET of a signed storage address at the cloud's storage stub: (status, bytes)."""
        answer = self.cloud({"cmd": "fetch", "url": url})
        return answer.get("status"), base64.b64decode(answer.get("data") or "")

    def station_send(self, line):
        self.station.stdin.write((line + "\n").encode())
        self.station.stdin.flush()

    def activated(self):
        answer = self.cloud({"cmd": "get_device", "dev_id": self.dev_id})
        return bool(answer.get("ok") and answer["device"].get("activated"))

    def provision(self, token=None, timeout=60):
        """Binds the unit as the phone app does on a wired network: the token (region,
        token, secret) in the LAN channel's token frame. An activated unit needs none.
        True once the cloud saw the activation."""
        if self.activated():
            return True
        token = token or _alnum(8)
        self.identity["tokens"] = [token]
        self.cloud({"cmd": "device", "device": self.identity})
        frame = {"token": "AY" + token + _alnum(4)}
        requests = [{"op": "connect"}, {"op": "send", "type": LAN_TOKEN_FRAME, "seq": 1, "json": frame},
                    {"op": "recv", "timeout": 5}]

        def sent():
            r = self.phone("session", "--host", UNIT_IP, input="".join(json.dumps(q) + "\n" for q in requests),
                           timeout=30)
            answers = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
            return len(answers) == 3 and answers[2].get("type") == LAN_TOKEN_FRAME and answers[2].get("rc") == 0
        return _wait(lambda: self._program_alive() and sent() and _wait(self.activated, 30, 0.2), timeout, 1)

    def _program_alive(self):
        if self.program.poll() is not None:
            raise UnitError("door_station ended (status %s); see %s" % (self.program.returncode, self.unit_log))
        return True

    def _tail(self, path, mark):
        try:
            with open(path, "rb") as f:
                f.seek(mark)
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def online(self):
        """The program says it is online and the broker holds its session."""
        if PROGRAM_ONLINE not in self._tail(self.unit_log, self._unit_mark):
            return False
        text = self._tail(self.broker_log, self._broker_mark)
        last_in = text.rfind(" as %s (" % self.dev_id)
        last_out = max(text.rfind("Client %s closed" % self.dev_id),
                       text.rfind("Client %s disconnected" % self.dev_id))
        return last_in >= 0 and last_in > last_out

    def wait_online(self, timeout=90):
        return _wait(lambda: self._program_alive() and self.online(), timeout, 0.2)

    # ---- stop ----------------------------------------------------------------------

    def restart_after_reboots(self):
        """Starts the program again each time it ends by rebooting the board (a reset, a
        long cable pull), as the board's own start-up would; until stop()."""
        def watch():
            while True:
                status = self.program.wait()
                if self._stopping or status != REBOOT_EXIT_STATUS:
                    if not self._stopping:
                        self.log("unit: door_station ended (status %s); see %s" % (status, self.unit_log))
                    return
                self.log("unit: the board rebooted; starting door_station again")
                self.start_program()
        threading.Thread(target=watch, name="reboots", daemon=True).start()

    def stop(self):
        self._stopping = True
        if self.attached:  # only what this process started
            for _, proc in self.procs:
                if proc.poll() is None:
                    proc.terminate()
                    proc.wait()
            self.procs = []
            if self._control is not None:
                self._control.close()
                self._control = None
            return
        if self._page_forward is not None:
            self._page_forward.close()
            self._page_forward = None
        if self.holder is None and not self.procs:
            self._release_host_link()
            return
        if self._control is not None:
            try:
                self._save_identity()
            except OSError:
                pass
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for name, proc in reversed(self.procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            for f in (proc.stdin, proc.stdout):
                if f:
                    f.close()
        self.procs = []
        if self._control is not None:
            self._control.close()
            self._control = None
        try:
            os.remove(self._running_path())
        except OSError:
            pass
        if self.holder is not None:
            self.holder.kill()
            self.holder.wait()
            self.holder = None
        self._release_host_link()
        if self.run_dir and not os.environ.get("ZUBO_UNIT_KEEP"):
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()



class ViewerPage:
    """The viewer page (tools/webviewer/pageview.py, headless Chromium), one call at a
    time; UnitError when the driver ends or a call fails. In the unit's namespace it
    loads the page's file; from_host: on the host, from the unit's page server at the
    address the help prints (page_url), as a person's browser does. mic: a WAV file the
    browser's microphone plays. Stopped by the unit's stop() too."""

    def __init__(self, unit, log_path, from_host=False, mic=None):
        self.log = open(log_path, "wb")
        kw = dict(cwd=os.path.dirname(PAGEVIEW), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        argv = [PYTHON, PAGEVIEW] + (["--mic", mic] if mic else [])
        if not from_host:
            self.proc = unit.spawn(argv, name="pageview", **kw)
        elif not unit.page_url:
            raise UnitError("the viewer page on the host needs the unit's host link")
        else:
            self.proc = subprocess.Popen(argv + ["--url", unit.page_url], start_new_session=True, **kw)
            unit.procs.append(("pageview", self.proc))
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace").strip())
        self.lines.put(None)

    def ready(self, timeout=90):
        try:
            return self.lines.get(timeout=timeout) == "READY"
        except queue.Empty:
            return False

    def call(self, fn, arg=None, timeout=90):
        self.proc.stdin.write((json.dumps({"fn": fn, "arg": arg}) + "\n").encode())
        self.proc.stdin.flush()
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise UnitError("the page driver ended")
        answer = json.loads(line)
        if "error" in answer:
            raise UnitError("%s: %s" % (fn, answer["error"]))
        return answer.get("value")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


def run_unit(args):
    unit = Unit(args.build, args.board, fresh=args.fresh, host_link=not args.no_host_link,
                log=lambda text: print(text, flush=True))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        unit.start(station_stdin=sys.stdin, station_out=sys.stdout)
        print("provisioning: token through the LAN channel ...", flush=True)
        if not unit.provision():
            raise UnitError("the unit was not activated; see %s" % unit.unit_log)
        if not unit.wait_online():
            raise UnitError("the unit did not come online; see %s" % unit.unit_log)
        unit.save_running()
        unit.restart_after_reboots()
        os.makedirs(unit.files_dir, exist_ok=True)
        print("online", flush=True)
        print(usage_text(unit), flush=True)
        unit.station.wait()
    except HostLinkError as e:
        options = args.run_args + ["--no-host-link"]
        direct = [os.path.relpath(os.path.abspath(__file__)), "--build", os.path.relpath(args.build),
                  "--board", os.path.relpath(args.board), "run"] + options
        made = (["make run RUN_ARGS=\"%s\"" % " ".join(options)]
                if direct[2:5:2] == ["build/release", "build/board"] else [])
        print("unit: %s. Start it without the host link (no viewer page from the host):\n  %s" % (
            e, "\n  or: ".join(made + [" ".join(direct)])), file=sys.stderr)
        return 1
    except UnitError as e:
        print("unit: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    finally:
        # A second Ctrl-C or a SIGTERM must not cut the stop short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        print("stopping the unit ...", flush=True)
        unit.stop()
    return 0


def dp_value(text):
    """A DP value as typed: JSON (true, 5, "05"), else the text itself."""
    try:
        return json.loads(text)
    except ValueError:
        return text


def dp_command(unit, args):
    """One DP command (dp, unlock) over the unit's LAN channel; 0 once the unit reports
    that DP (it took the command), else 1, saying so."""
    if args.command == "unlock":
        dp, value = DOOR_UNLOCK_DPS[args.door], True
    else:
        dp, value = args.id, dp_value(args.value)
    status = unit.phone(*unit.dp_control_args({dp: value}), "--wait", str(DP_REPORT_WAIT), "--report-of", str(dp),
                        capture_output=False).returncode
    if status == 0:
        print("unit: the unit took the command: it reports DP %d" % dp, flush=True)
    elif unit.running():
        print("unit: the unit did not take the command: no report of DP %d within %d s (its log: %s)" % (
            dp, DP_REPORT_WAIT, os.path.relpath(unit.unit_log)), file=sys.stderr)
    return status


def notifications(unit, args):
    """Prints the unit's doorbell notifications and saves their pictures."""
    sys.path.insert(0, os.path.join(SRC, "tools", "testcloud"))
    import picture
    os.makedirs(args.out, exist_ok=True)
    watch = unit.watch_cloud()
    print("watching the unit's notifications; pictures go to %s (Ctrl-C ends)" % args.out, flush=True)
    seen = 0
    while True:
        msg = watch.wait(lambda m: (m["plain"] or {}).get("protocol") == PROTO_EVENT or DP_PICTURE_URL in dps_of(m),
                         3600, seen)
        if msg is None:
            if watch.ended:  # its subscriber runs in the unit's namespaces
                raise UnitError(unit.stopped_text())
            continue
        seen = watch.messages.index(msg) + 1
        if DP_PICTURE_URL not in dps_of(msg):
            print("notification: %s" % json.dumps(msg["plain"]["data"]), flush=True)
            continue
        url = base64.b64decode(dps_of(msg)[DP_PICTURE_URL]).decode()
        status, blob = unit.fetch(url)
        if status != 200:
            print("picture: %s answered %s" % (url, status), flush=True)
            continue
        data = blob if blob[:2] == b"\xff\xd8" else picture.decrypt(blob, unit.identity["encrypt_key"])
        path = os.path.join(args.out, url.split("?")[0].rsplit("/", 1)[-1])
        with open(path, "wb") as f:
            f.write(data)
        print("picture: %s" % path, flush=True)


def main():
    p = argparse.ArgumentParser(description="Runs the whole unit on the simulated board with its stand-ins; "
                                "the other commands use the unit running on the board.")
    p.add_argument("--build", default="build/release")
    p.add_argument("--board", default="build/board")
    sub = p.add_subparsers(dest="command")
    r = sub.add_parser("run", help="start the unit (the default)")
    r.add_argument("--fresh", action="store_true", help="start from a new board and a new identity")
    r.add_argument("--no-host-link", action="store_true", help="no veth link to the host")
    for name, what in (("board", "tools/board"), ("phone", "tools/phone/phone.py"),
                       ("p2p", "phone.py p2p with the unit's device, broker, keys and STUN")):
        c = sub.add_parser(name, help="%s on the unit, in its namespace" % what)
        c.add_argument("args", nargs=argparse.REMAINDER)
    u = sub.add_parser("unlock", help="unlock a door by a DP command over the unit's LAN channel, as the app does")
    u.add_argument("door", type=int, choices=(1, 2))
    d = sub.add_parser("dp", help="one DP command over the unit's LAN channel under its local key, as the app sends")
    d.add_argument("id", type=int)
    d.add_argument("value", help="true, false, a number, or text (JSON for a quoted string)")
    n = sub.add_parser("notifications", help="print doorbell notifications and save their pictures")
    n.add_argument("--out", default="notifications")
    args = p.parse_args()
    if args.command in (None, "run"):
        if args.command is None:
            args.fresh, args.no_host_link = False, False
        args.run_args = ["--fresh"] if args.fresh else []
        return run_unit(args)
    try:
        unit = Unit.attach(args.board)
    except UnitError as e:
        print("unit: %s" % e, file=sys.stderr)
        return 1
    # A command beside the unit ends when the unit stops (what it runs in the unit's
    # namespaces ends with them) and then says so.
    try:
        if args.command in ("board", "phone", "p2p"):
            tool = {"board": unit.board, "phone": unit.phone, "p2p": unit.p2p}[args.command]
            status = tool(*args.args, capture_output=False).returncode
        elif args.command in ("unlock", "dp"):
            status = dp_command(unit, args)
        else:
            notifications(unit, args)
            status = 0
        if status != 0 and not unit.running():
            raise UnitError(unit.stopped_text())
        return status
    except (UnitError, OSError) as e:
        print("unit: %s" % (e if unit.running() else unit.stopped_text()), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    finally:
        unit.stop()


def usage_text(unit):
    """What a person can do beside the running unit: each command runs as printed, as root,
    in the folder the launcher was started in; a comment follows three spaces."""
    me = "%s --board %s" % (os.path.relpath(os.path.abspath(__file__)), os.path.relpath(unit.board_root))
    speaker = os.path.relpath(os.path.join(unit.board_root, ".board", "speaker.wav"))
    files = os.path.relpath(unit.files_dir)
    saved = lambda name: os.path.join(files, name)  # noqa: E731
    lines = [
        "",
        "The unit is online (device %s). In another terminal, as root, in %s:" % (unit.dev_id, os.getcwd()),
        "  (the files the commands save go to %s/)" % files,
        "  ring door 1:              %s board press 1" % me,
        "  the board's event log:    %s board events" % me,
        "  pull the cable:           %s board cable out" % me,
        "  plug it in again:         %s board cable in" % me,
        "  find it on the LAN:       %s phone discover   (its beacon, decrypted)" % me,
        "  notifications, pictures:  %s notifications --out %s   (Ctrl-C ends)" % (me, saved("pictures")),
        "  live view (playable):     %s p2p live --seconds 10 --out %s   (%s.h264, %s.wav)" % (
            me, saved("live"), saved("live"), saved("live")),
        "  talk:                     %s p2p talk %s.wav   (8 kHz mono WAV; the unit plays it into %s)" % (
            me, saved("live"), speaker),
        "  unlock door 1 or 2:       %s unlock 1" % me,
        "  SD recording on:          %s dp %d true   (any DP command: dp ID VALUE)" % (me, DP_SD_RECORD),
        "  SD playback:              %s p2p playback %s --out %s   (the unit's day; a day with recordings)" % (
            me, unit_day(unit.time_config(), time.time()).isoformat(), saved("playback")),
        "  any P2P request:          %s p2p session   (JSON requests on stdin: tools/phone/p2p_phone.py)" % me,
    ]
    if unit.page_url:
        lines.append("  viewer page in a browser: %s   (on this host; broker %s, STUN %s)" % (
            unit.page_url, VIEWER_BROKER_URL, VIEWER_STUN_URL))
    else:
        lines.append("  (no viewer page: the unit has no link to the host)")
    return "\n".join(lines + [
        "This terminal is the indoor station on the door bus: takeup | unlock | takeoff | query |",
        "  send HEX... | expect HEX... | quit.   Ctrl-C stops the unit and everything it started.",
    ])


if __name__ == "__main__":
    sys.exit(main())

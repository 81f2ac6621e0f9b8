"""The control port: one JSON object per line in, one JSON object per line out
({"ok": true, ...} or {"ok": false, "error": text}). Plain TCP on loopback."""
import base64
import binascii
import hashlib
import json
import time
import socketserver

import relay



def _device(cloud, msg):
    device = cloud.registry.add(msg.get("device") or {})
    return {"device": device["dev_id"]}


def _registry(cloud, msg):
    cloud.registry.load(msg.get("registry") or {})
    return {"devices": len(cloud.registry.devices)}


def _get_device(cloud, msg):
    device = (cloud.registry.by_dev_id(msg["dev_id"]) if "dev_id" in msg
              else cloud.registry.by_uuid(msg.get("uuid")))
    if device is None:
        raise ValueError("no such device")
    return {"device": device}


def _file(cloud, msg):
    name = msg.get("name")
    if not isinstance(name, str) or not name or "/" in name:
        raise ValueError("a file needs a plain name")
    if "path" in msg:
        with open(msg["path"], "rb") as f:
            data = f.read()
    else:
        try:
            data = base64.b64decode(msg.get("data", ""), validate=True)
        except binascii.Error as err:
            raise ValueError("data is not Base64: %s" % err) from None
    cloud.files[name] = data
    return {"size": len(data), "url": cloud.file_url(name)}


def _fault(cloud, msg):
    spec = {k: v for k, v in msg.items() if k != "cmd"}
    cloud.faults.add(spec)
    return {}


def _clear_faults(cloud, msg):
    cloud.faults.clear()
    return {}


def _endpoints(cloud, msg):
    cloud.endpoints.update(msg.get("endpoints") or {})
    return {"endpoints": cloud.all_endpoints()}


def _settings(cloud, msg):
    if "time_window" in msg:
        if not isinstance(msg["time_window"], int) or msg["time_window"] < 0:
            raise ValueError("time_window is a number of seconds, 0 for none")
        cloud.time_window = msg["time_window"]
    if "clock" in msg:
        if not isinstance(msg["clock"], int) or isinstance(msg["clock"], bool) or msg["clock"] < 0:
            raise ValueError("clock is POSIX seconds")
        cloud.clock_offset = msg["clock"] - time.time()
    return {"time_window": cloud.time_window, "clock": int(time.time() + cloud.clock_offset)}


def _ports(cloud, msg):
    return {"ports": cloud.ports}


def _objects(cloud, msg):
    return {"objects": {k: {"size": len(v), "sha256": hashlib.sha256(v).hexdigest()}
                        for k, v in cloud.storage.objects.items()}}


def _object(cloud, msg):
    data = cloud.storage.objects.get(msg.get("key"))
    if data is None:
        raise ValueError("no such object")
    return {"data": base64.b64encode(data).decode()}


def _fetch(cloud, msg):
    """GET of a signed download address at the storage stub."""
    url = msg.get("url")
    if not isinstance(url, str):
        raise ValueError("fetch needs a url")
    status, entry, data = cloud.storage_fetch(url)
    return {"status": status, "checks": entry.get("checks", {}), "verdict": entry["verdict"],
            "data": base64.b64encode(data).decode()}


def _storage_rotate(cloud, msg):
    cloud.storage.rotate()
    return {"generation": cloud.storage.generation}


# Commands that take the cloud's lock; "log" takes it itself.
COMMANDS = {
    "device": _device,
    "registry": _registry,
    "get_device": _get_device,
    "file": _file,
    "fault": _fault,
    "clear_faults": _clear_faults,
    "endpoints": _endpoints,
    "set": _settings,
    "ports": _ports,
    "objects": _objects,
    "object": _object,
    "storage_rotate": _storage_rotate,
    "fetch": _fetch,
    "relay": relay.command,
}


def execute(cloud, msg):
    """The answer object to one control message."""
    if not isinstance(msg, dict):
        return {"ok": False, "error": "a message is a JSON object"}
    cmd = msg.get("cmd")
    try:
        if cmd == "ping":
            return {"ok": True}
        if cmd == "log":
            return {"ok": True, "log": cloud.log_since(msg.get("since", 0), bool(msg.get("clear")))}
        if cmd not in COMMANDS:
            return {"ok": False, "error": "unknown command %r" % cmd}
        with cloud.lock:
            out = COMMANDS[cmd](cloud, msg)
        out["ok"] = True
        return out
    except (ValueError, KeyError, TypeError, OSError) as err:
        return {"ok": False, "error": str(err)}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            if not line.strip():
                continue
            try:
                msg = json.loads(line)
            except ValueError as err:
                answer = {"ok": False, "error": "not JSON: %s" % err}
            else:
                answer = execute(self.server.cloud, msg)
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()


class ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host, port, cloud):
        self.cloud = cloud
        super().__init__((host, port), Handler)

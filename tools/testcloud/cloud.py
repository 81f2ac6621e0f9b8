"""The cloud's state and its answer to one request: an API call (checked, decrypted,
routed, answered encrypted and signed) or a file download with ranges. Faults set
over the control port change the answers; every request goes into the request log.
Nothing here touches sockets: an answer is an Answer that the HTTP layer sends."""
import json
import os
import threading
import time

import faults as faults_mod
import registry as registry_mod
import routes
import wire

UNKNOWN_DEVICE = "GATEWAY_NOT_EXISTS"   # no device with the request's devId
UNKNOWN_UUID = "UUID_NOT_EXISTS"        # no device with the request's uuid
SIGN_ERROR = "signature error"
UNKNOWN_API = "API_OR_API_VERSION_WRONG"
BODY_ERROR = "BODY_ILLEGAL"             # body not decryptable, not an object or its "t" differs
TIME_ERROR = "EXPIRE"                   # outside the time window, when one is set
DEVICE_STATES = {"removed": UNKNOWN_DEVICE, "reset": "DEVICE_HAS_RESET_FACTORY"}


class Answer:
    """What to send: status, headers, body bytes and the transport faults."""

    def __init__(self, status, body=b"", headers=None, transport=None):
        self.status = status
        self.body = body
        self.headers = headers or []
        self.transport = transport or {}   # kind -> fault: delay, drop, chunked, cut


class Cloud:
    def __init__(self, files_dir=None, time_window=0, host="127.0.0.1"):
        self.lock = threading.Lock()
        self.registry = registry_mod.Registry()
        self.faults = faults_mod.Faults()
        self.log = []
        self.seq = 0
        self.files = {}             # registered file bytes by name
        self.files_dir = files_dir
        self.time_window = time_window
        self.clock_offset = 0.0   # the cloud's clock: the host's plus this
        self.host = host
        self.ports = {}             # listener name -> port
        self.endpoints = {}         # endpoint members set over the control port
        self.ca_pem = b""
        self.storage = None         # the object-storage stub (storage.Storage)

    # --- state -------------------------------------------------------------

    def default_endpoints(self):
        """The endpoints config.get hands out: the "api" listener (else the first)."""
        name = "api" if "api" in self.ports else next(iter(self.ports), None)
        url = "https://%s:%d/d.json" % (self.host, self.ports[name]) if name else ""
        return {"httpUrl": url, "httpsUrl": url, "httpsPSKUrl": url, "mqttsUrl": self.host,
                "mqttUrl": self.host, "mediaMqttUrl": self.host}

    def all_endpoints(self):
        endpoints = self.default_endpoints()
        endpoints.update(self.endpoints)
        return endpoints

    def file_url(self, name):
        name_port = self.ports.get("api") or next(iter(self.ports.values()))
        return "https://%s:%d/files/%s" % (self.host, name_port, name)

    def file_bytes(self, name):
        """A file's bytes: registered ones first, then the files folder; None if neither."""
        if name in self.files:
            return self.files[name]
        if not self.files_dir or not name or "/" in name or name in (".", ".."):
            return None
        path = os.path.join(self.files_dir, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def _log(self, entry):
        self.seq += 1
        entry["seq"] = self.seq
        self.log.append(entry)
        return entry

    # --- API calls ---------------------------------------------------------

    def api_call(self, listener, path, query, body_bytes):
        """The answer to a POST carrying an API call."""
        now = int(time.time() + self.clock_offset)
        pairs = wire.split_query(query)
        params = {}
        for k, v in pairs:
            params.setdefault(k, v)
        api, version = params.get("a"), params.get("v")
        with self.lock:
            entry = self._log({"type": "api", "listener": listener, "path": path, "api": api,
                               "version": version, "params": params, "query": query,
                               "order_ok": wire.query_in_order(pairs)})
            taken = self.faults.take_api(api, version)
            entry["faults"] = sorted(taken)
            found = routes.find(api, version)
            key_kind = found[1] if found else ("secret" if "devId" in params else "auth")
            device = (self.registry.by_dev_id(params.get("devId")) if key_kind == "secret"
                      else self.registry.by_uuid(params.get("uuid")))
            key = None
            if device is not None:
                key = device["sec_key"] if key_kind == "secret" else device["auth_key"]
            entry["key"] = key_kind
            entry["sign"] = wire.check_sign(pairs, key) if key is not None else "unknown"
            self._check_time(entry, params, now)
            body = self._open_body(entry, key, body_bytes, params)
            answer = self._transport_only(taken)
            if answer is None:
                reply, key = self._answer(entry, taken, found, device, key, body, listener, now)
                answer = Answer(200, self._encode(reply, key, taken, now),
                                [("Content-Type", "application/json;charset=UTF-8")], _transport(taken))
            if answer.status != 200:
                entry["answer"] = "dropped" if answer.status == 0 else "HTTP %d" % answer.status
            entry["status"] = answer.status
            return answer

    def _check_time(self, entry, params, now):
        t = params.get("t", "")
        if not t.isdigit():
            entry["time"] = "missing"
            return
        entry["time_skew"] = int(t) - now
        in_window = self.time_window <= 0 or abs(int(t) - now) <= self.time_window
        entry["time"] = "ok" if in_window else "skew"

    def _open_body(self, entry, key, body_bytes, params):
        """The decrypted body object (or None), with the verdict in the log entry."""
        entry["body"] = None
        if key is None:
            entry["body_verdict"] = "no key"
            return None
        try:
            text = wire.decrypt_body(key, body_bytes.decode("latin-1"))
            body = json.loads(text)
        except (ValueError, UnicodeDecodeError) as err:
            entry["body_verdict"] = "undecryptable: %s" % err
            return None
        entry["body"] = body
        if not isinstance(body, dict):
            entry["body_verdict"] = "not an object"
            return None
        same_t = str(body.get("t")) == params.get("t") and isinstance(body.get("t"), int)
        entry["body_verdict"] = "ok" if same_t else "t differs from the query's"
        return body if same_t else None

    @staticmethod
    def _transport_only(taken):
        """An answer made by the transport alone: HTTP status or dropped connection."""
        if "drop" in taken:
            return Answer(0, transport=dict(_transport(taken), drop=taken["drop"]))
        if "http_status" in taken:
            status = taken["http_status"]["status"]
            return Answer(status, b"status %d" % status, [("Content-Type", "text/plain")], _transport(taken))
        return None

    def _answer(self, entry, taken, found, device, key, body, listener, now):
        """The reply object and the key that seals it (None: sent unsigned, "e": false)."""
        if "unsigned" in taken:
            fault = taken["unsigned"]
            if fault["success"]:
                plain = wire.plain_reply(now, fault.get("result"))
            else:
                plain = wire.plain_reply(now, error=fault["errorCode"], error_msg=fault.get("errorMsg"))
            return self._unsigned(entry, plain), None
        if key is None:
            code = UNKNOWN_DEVICE if entry["key"] == "secret" else UNKNOWN_UUID
            return self._unsigned(entry, wire.plain_reply(now, error=code)), None
        if entry["sign"] != "ok":
            return self._unsigned(entry, wire.plain_reply(now, error=SIGN_ERROR)), None
        plain = self._route(entry, taken, found, device, body, listener, now)
        if "result" in taken and plain["success"]:
            plain["result"] = taken["result"]["result"]
        entry["answer"] = plain.get("errorCode", "success")
        return plain, key

    def _route(self, entry, taken, found, device, body, listener, now):
        if "error" in taken:
            fault = taken["error"]
            return wire.plain_reply(now, error=fault["errorCode"], error_msg=fault.get("errorMsg"))
        if found is None:
            return wire.plain_reply(now, error=UNKNOWN_API)
        if entry["time"] == "missing":
            return wire.plain_reply(now, error=routes.PARAM_ERROR, error_msg="no time parameter t")
        if entry["time"] == "skew":
            return wire.plain_reply(now, error=TIME_ERROR, error_msg="request time out of window")
        if body is None:
            return wire.plain_reply(now, error=BODY_ERROR, error_msg=entry["body_verdict"])
        if device["state"] in DEVICE_STATES:
            return wire.plain_reply(now, error=DEVICE_STATES[device["state"]])
        request = routes.Request(self, device, entry["api"], entry["version"], entry["params"], body,
                                 listener, now)
        try:
            result = found[0](request)
            plain = wire.plain_reply(now, None if result is routes.NO_RESULT else result,
                                     has_result=result is not routes.NO_RESULT)
        except routes.CloudError as err:
            plain = wire.plain_reply(now, error=err.code, error_msg=err.msg)
        entry["checks"] = request.checks
        return plain

    @staticmethod
    def _unsigned(entry, plain):
        plain["e"] = False
        entry["answer"] = plain.get("errorCode", "success") + " (unsigned)"
        return plain

    @staticmethod
    def _encode(reply, key, taken, now):
        """The reply's bytes: sealed under key (when given), with the reply faults."""
        malformed = taken.get("malformed", {}).get("what")
        if key is not None:
            plain_text = "not json {" if malformed == "plain" else wire.compact(reply)
            sealed = wire.seal_reply(key, now, plain_text)
            # Upper case spoils only a sign with a hex letter (one in about 1800 has
            # none): a blank before the text, which JSON ignores, seals it anew.
            while taken.get("bad_sign", {}).get("form") == "upper" and sealed["sign"].isdigit():
                plain_text = " " + plain_text
                sealed = wire.seal_reply(key, now, plain_text)
            if malformed in ("base64", "cipher"):
                sealed["result"] = "@@not*base64@@" if malformed == "base64" else "AAECAwQFBgcICQoLDA0O"
                sealed["sign"] = wire.reply_sign(sealed["result"], now, key)
            for name in ("t", "sign", "result"):
                if malformed == "no_" + name:
                    del sealed[name]
            if "bad_sign" in taken and "sign" in sealed:
                sealed["sign"] = _spoil_sign(sealed["sign"], taken["bad_sign"]["form"])
            reply = sealed
        if "oversize" in taken:
            size = taken["oversize"]["bytes"]
            reply["pad"] = ""
            reply["pad"] = "x" * max(0, size - len(wire.compact(reply)))
        data = wire.compact(reply).encode()
        return data[: len(data) // 2] if malformed == "json" else data

    # --- files -------------------------------------------------------------

    def file_get(self, listener, name, range_header):
        """The answer to a GET of /files/NAME, honouring one "bytes=A-B" range."""
        with self.lock:
            entry = self._log({"type": "file", "listener": listener, "file": name, "range": range_header})
            taken = self.faults.take_file(name)
            entry["faults"] = sorted(taken)
            data = self.file_bytes(name)
            answer = self._transport_only(taken)
            if answer is None and data is None:
                answer = Answer(404, b"no file " + name.encode("utf-8", "replace"))
            if answer is None:
                answer = self._file_answer(_spoil_file(data, taken), None if "range_200" in taken else range_header,
                                           taken)
                answer.transport = _transport(taken)
            entry["status"] = answer.status
            return answer

    @staticmethod
    def _file_answer(data, range_header, taken):
        """extra: the answer carries that many bytes past what was asked; range_shift:
        a range answered from a later start than asked."""
        headers = [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes")]
        extra = taken["extra"]["bytes"] if "extra" in taken else 0
        padded = data + bytes(0xA5 for _ in range(extra))
        if not range_header:
            return Answer(200, padded, headers)
        span = parse_range(range_header, len(data))
        if span is None:
            return Answer(416, b"", headers + [("Content-Range", "bytes */%d" % len(data))])
        first, last = span
        if "range_shift" in taken:
            first = min(first + taken["range_shift"]["by"], last)
        last += extra
        return Answer(206, padded[first:last + 1],
                      headers + [("Content-Range", "bytes %d-%d/%d" % (first, last, len(padded)))])

    # --- object storage ----------------------------------------------------

    def storage_put(self, listener, method, target, headers, body):
        """The answer to a PUT of one object to the storage stub."""
        now = int(time.time())
        with self.lock:
            entry = self._log({"type": "storage", "listener": listener})
            taken = self.faults.take_storage(target.partition("?")[0])
            entry["faults"] = sorted(taken)
            answer = self._transport_only(taken)
            if answer is None and self.storage is None:
                answer = Answer(404, b"no storage")
            if answer is None:
                status, members = self.storage.put(self.registry, method, target, headers, body, now)
                entry.update(members)
                answer = Answer(status, entry["verdict"].encode(), [("Content-Type", "text/plain")],
                                _transport(taken))
            entry["status"] = answer.status
            return answer

    def storage_fetch(self, url):
        """A GET of a signed download address, at the cloud's clock; the caller holds the lock."""
        now = int(time.time() + self.clock_offset)
        entry = self._log({"type": "fetch"})
        if self.storage is None:
            entry.update({"verdict": "no storage", "status": 404})
            return 404, entry, b""
        status, members, data = self.storage.fetch(self.registry, url, now)
        entry.update(members)
        entry["status"] = status
        return status, entry, data

    # --- control -----------------------------------------------------------

    def log_since(self, since=0, clear=False):
        with self.lock:
            out = [dict(e) for e in self.log if e["seq"] > since]
            if clear:
                self.log = []
            return out


def parse_range(value, size):
    """(first, last) of one "bytes=A-B" or "bytes=A-" range within size, else None."""
    if not value.startswith("bytes=") or "," in value:
        return None
    first, sep, last = value[6:].strip().partition("-")
    if not sep or not first.isdigit() or (last and not last.isdigit()):
        return None
    first = int(first)
    last = min(int(last), size - 1) if last else size - 1
    if first >= size or last < first:
        return None
    return first, last


def _spoil_file(data, taken):
    """The file as a faulty server holds it: one byte flipped, or its end missing."""
    if "flip" in taken and taken["flip"]["at"] < len(data):
        at = taken["flip"]["at"]
        data = data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]
    if "short" in taken:
        data = data[:max(0, len(data) - taken["short"]["bytes"])]
    return data


def _transport(taken):
    return {k: taken[k] for k in ("delay", "chunked", "cut", "pace") if k in taken}


def _spoil_sign(sign, form):
    if form == "upper":
        return sign.upper()
    if form == "short":
        return sign[:15]
    return sign[:-1] + ("0" if sign[-1] != "0" else "1")

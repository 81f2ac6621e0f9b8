"""Faults set over the control port for the next N calls of an API, GETs of a file or
object uploads.

Each fault is a dict with "kind", "count" and the kind's own members, aimed at an API
("api" and optionally "version"), at a file ("file") or at object uploads ("storage":
a path prefix, "/" for all). Every fault aimed at a call
applies to it and counts one down; at zero it is gone. The caller holds the cloud's lock."""

# kind: (members with their defaults, applies to APIs, applies to files)
KINDS = {
    "bad_sign": ({"form": "wrong"}, True, False),       # form: wrong, upper, short
    "unsigned": ({"errorCode": "DEVICE_REMOVED", "success": False}, True, False),
    "error": ({"errorCode": "REMOTE_API_RUN_UNKNOW_FAILED"}, True, False),
    "malformed": ({"what": "json"}, True, False),
    "result": ({"result": None}, True, False),
    "delay": ({"seconds": 1.0}, True, True),
    "http_status": ({"status": 500}, True, True),
    "drop": ({}, True, True),
    "chunked": ({"chunk": 1024}, True, True),
    "oversize": ({"bytes": 300 * 1024}, True, False),
    "range_200": ({}, False, True),
    "range_shift": ({"by": 1}, False, True),
    "flip": ({"at": 0}, False, True),
    "extra": ({"bytes": 16}, False, True),
    "short": ({"bytes": 1}, False, True),
    "pace": ({"bytes_per_s": 1048576}, False, True),
    "cut": ({"bytes": 0}, True, True),
}

# Members a kind may carry without a default.
OPTIONAL = {"error": ("errorMsg",), "unsigned": ("errorMsg", "result")}
TARGET = ("api", "version", "file", "storage")
TRANSPORT = ("delay", "http_status", "drop")   # the kinds that apply to object uploads
# Calls that pass untouched before the fault's count begins.
SKIP = "after"

# The file faults' numbers: shift of the range start, offset of the flipped byte,
# bytes past the asked ones, bytes missing at the file's end, the body's send rate.
FILE_COUNTS = {"range_shift": "by", "flip": "at", "extra": "bytes", "short": "bytes", "pace": "bytes_per_s"}

MALFORMED = ("json", "base64", "cipher", "plain", "no_t", "no_sign", "no_result")
SIGN_FORMS = ("wrong", "upper", "short")


def make_fault(spec):
    """A fault from its control-port spec; ValueError when it makes no sense."""
    kind = spec.get("kind")
    if kind not in KINDS:
        raise ValueError("unknown fault kind %r" % kind)
    members, for_api, for_file = KINDS[kind]
    count = spec.get("count", 1)
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        raise ValueError("count must be a positive integer")
    if sum(t in spec for t in ("api", "file", "storage")) != 1:
        raise ValueError("a fault names one api, file or storage path")
    if "storage" in spec and kind not in TRANSPORT:
        raise ValueError("fault %s does not apply to storage" % kind)
    if "api" in spec and not for_api or "file" in spec and not for_file:
        raise ValueError("fault %s does not apply to %s" % (kind, "an api" if "api" in spec else "a file"))
    unknown = set(spec) - set(members) - set(OPTIONAL.get(kind, ())) - set(TARGET) - {"kind", "count", SKIP}
    if unknown:
        raise ValueError("fault %s has no member %s" % (kind, ", ".join(sorted(unknown))))
    after = spec.get(SKIP, 0)
    if not isinstance(after, int) or isinstance(after, bool) or after < 0:
        raise ValueError("after must be a non-negative integer")
    fault = {"kind": kind, "count": count, SKIP: after}
    for name in TARGET + OPTIONAL.get(kind, ()):
        if name in spec:
            fault[name] = spec[name]
    for name, default in members.items():
        fault[name] = spec.get(name, default)
    if kind == "malformed" and fault["what"] not in MALFORMED:
        raise ValueError("malformed what must be one of " + ", ".join(MALFORMED))
    if kind == "bad_sign" and fault["form"] not in SIGN_FORMS:
        raise ValueError("bad_sign form must be one of " + ", ".join(SIGN_FORMS))
    if kind in ("cut", "oversize", "chunked") and (not isinstance(fault.get("bytes", fault.get("chunk")), int)
                                                   or fault.get("bytes", fault.get("chunk")) < 0):
        raise ValueError("%s needs a byte count" % kind)
    if kind in FILE_COUNTS:
        value = fault[FILE_COUNTS[kind]]
        if not isinstance(value, int) or isinstance(value, bool) or value < (0 if kind == "flip" else 1):
            raise ValueError("%s needs a positive %s" % (kind, FILE_COUNTS[kind]))
    if kind == "chunked" and fault["chunk"] < 1:
        raise ValueError("chunked needs a chunk size of at least 1")
    if kind == "error" and not isinstance(fault["errorCode"], str):
        raise ValueError("error needs an errorCode text")
    return fault


class Faults:
    def __init__(self):
        self.pending = []

    def add(self, spec):
        fault = make_fault(spec)
        self.pending.append(fault)
        return fault

    def clear(self):
        self.pending = []

    def take_api(self, api, version):
        """The faults for this call of the API, each counted down."""
        return self._take(lambda f: f.get("api") == api and f.get("version", version) == version)

    def take_file(self, name):
        return self._take(lambda f: f.get("file") == name)

    def take_storage(self, path):
        return self._take(lambda f: "storage" in f and path.startswith(f["storage"]))

    def _take(self, match):
        taken = []
        for fault in self.pending:
            if match(fault) and fault[SKIP] > 0:
                fault[SKIP] -= 1
            elif match(fault):
                fault["count"] -= 1
                taken.append(dict(fault))
        self.pending = [f for f in self.pending if f["count"] > 0]
        return {f["kind"]: f for f in taken}

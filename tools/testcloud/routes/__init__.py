"""Cloud API routes: one function per (API name, version), registered with @route.

A route receives the Request and returns the API's result (any JSON value), or
NO_RESULT for a successful answer without "result"; it raises CloudError for a
failure answer. `key` says which identity the call signs with: "auth" (the uuid's
auth key) or "secret" (the device id's secret key). Each module of this package is
one group of routes; every module here is loaded at start."""
import importlib
import json
import pkgutil

ROUTES = {}
NO_RESULT = object()
PARAM_ERROR = "PARAM_ILLEGAL"   # a body or query member missing or malformed


class CloudError(Exception):
    """A failure answer: {"success": false, "errorCode": code[, "errorMsg": msg]}."""

    def __init__(self, code, msg=None):
        super().__init__(code)
        self.code = code
        self.msg = msg


def route(name, version, key="secret"):
    """Registers fn for the API `name` ("zubo.device." is not added) and version
    (None for an API sent without one)."""
    def register(fn):
        if (name, version) in ROUTES:
            raise ValueError("route %s %s registered twice" % (name, version))
        ROUTES[(name, version)] = (fn, key)
        return fn
    return register


def find(name, version):
    """(function, key kind) of the route, or None."""
    return ROUTES.get((name, version))


def load():
    for info in pkgutil.iter_modules(__path__):
        importlib.import_module(__name__ + "." + info.name)


class Request:
    """One API call as a route sees it."""

    def __init__(self, cloud, device, api, version, params, body, listener, now):
        self.cloud = cloud          # the Cloud (registry, files, endpoints), its lock held
        self.device = device        # the registry entry of the signing identity
        self.api = api
        self.version = version
        self.params = params        # query parameters as sent
        self.body = body            # the decrypted body object, "t" included
        self.listener = listener    # name of the listener that took the call
        self.now = now
        self.checks = {}            # what the route checked, for the request log

    def member(self, name, kinds, optional=False):
        """The body member `name` of one of the JSON types in kinds; a missing or
        mistyped one is refused with "PARAM_ILLEGAL" (or None when optional)."""
        value = self.body.get(name) if isinstance(self.body, dict) else None
        if value is None and optional:
            return None
        ok = isinstance(value, kinds) and not (isinstance(value, bool) and bool not in _tuple(kinds))
        self.checks[name] = ok
        if not ok:
            raise CloudError(PARAM_ERROR, "member %s missing or of the wrong type" % name)
        return value

    def json_member(self, name, kinds, optional=False):
        """A text member that must itself hold JSON of one of the types in kinds;
        returns the parsed value."""
        text = self.member(name, str, optional)
        if text is None:
            return None
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        ok = isinstance(value, kinds)
        self.checks[name + " parses"] = ok
        if not ok:
            raise CloudError(PARAM_ERROR, "member %s is not JSON of the expected form" % name)
        return value

    def number_text(self, name):
        """A member sent as a decimal number in a text (e.g. "offset":"0")."""
        text = self.member(name, str)
        ok = text.lstrip("-").isdigit()
        self.checks[name + " is a number"] = ok
        if not ok:
            raise CloudError(PARAM_ERROR, "member %s is not a number" % name)
        return int(text)


def _tuple(kinds):
    return kinds if isinstance(kinds, tuple) else (kinds,)

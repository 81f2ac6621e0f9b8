"""Region bootstrap: the endpoints a device is to use."""
import json

from routes import CloudError, PARAM_ERROR, route


def _config(req, region):
    """The endpoint configuration, with the time zone and summer time of the device."""
    result = req.cloud.all_endpoints()
    config = req.device["dynamic_config"].get("config", {})
    for name in ("stdTimeZone", "dstIntervals"):
        if name in config:
            result[name] = config[name]
    req.checks["region"] = region
    return result


@route("zubo.device.config.get", "4.1", key="auth")
def config_get(req):
    """Before activation: the uuid signs with its auth key; "other" holds the binding
    token and the region as a JSON object."""
    try:
        other = json.loads(req.params.get("other", ""))
    except ValueError:
        other = None
    ok = isinstance(other, dict) and isinstance(other.get("token"), str) and isinstance(other.get("region"), str)
    req.checks["other parses"] = ok
    if not ok:
        raise CloudError(PARAM_ERROR, "other must be {\"token\":...,\"region\":...}")
    tokens = req.device["tokens"]
    req.checks["token known"] = not tokens or other["token"] in tokens
    if not req.checks["token known"]:
        raise CloudError("TOKEN_NOT_EXISTS")
    return _config(req, other["region"])


@route("zubo.device.region.config.get", "1.0")
def region_config_get(req):
    region = req.member("region", str)
    env = req.member("env", str)
    req.checks["env prod"] = env == "prod"
    return _config(req, region)

"""Activation, reset and the delete status."""
import json

from routes import CloudError, PARAM_ERROR, route

MEMBERS = ("token", "softVer", "productKey", "protocolVer", "baselineVer", "cadVer", "cdVer", "options")


@route("zubo.device.active", "4.1", key="auth")
def active(req):
    """Checks the activation text and hands out the device id, keys and schema."""
    device = req.device
    for name in MEMBERS:
        req.member(name, str)
    for name in ("devId", "hid"):
        req.member(name, str, optional=True)
    req.json_member("modules", list, optional=True)
    req.json_member("skillParam", dict, optional=True)
    options = req.json_member("options", dict)
    req.checks["options isFK"] = isinstance(options.get("isFK"), bool)
    if not req.checks["options isFK"]:
        raise CloudError(PARAM_ERROR, "options needs isFK")
    req.checks["product key"] = req.body["productKey"] == device["product_key"] or not device["product_key"]
    if not req.checks["product key"]:
        raise CloudError("PRODUCT_KEY_ILLEGAL")
    tokens = device["tokens"]
    req.checks["token known"] = not tokens or req.body["token"] in tokens
    if not req.checks["token known"]:
        raise CloudError("TOKEN_NOT_EXISTS")
    if "devId" in req.body:
        req.checks["devId matches"] = req.body["devId"] == device["dev_id"]
        if not req.checks["devId matches"]:
            raise CloudError("DEV_ID_ILLEGAL")
    schema = device["schema"]
    result = {"devId": device["dev_id"], "secKey": device["sec_key"], "localKey": device["local_key"],
              "schemaId": device["schema_id"],
              "schema": schema if isinstance(schema, str) else json.dumps(schema, separators=(",", ":"))}
    for member, name in (("wxAppId", "wx_app_id"), ("wxDevId", "wx_dev_id"), ("skillResult", "skill_result")):
        if device.get(name) is not None:
            result[member] = device[name]
    device["activated"] = True
    return result


@route("zubo.device.reset", "4.0")
def reset(req):
    req.device["activated"] = False
    return True


@route("zubo.device.delete.status.get", "1.0")
def delete_status(req):
    """A device that is still there: success. Removed or reset devices are answered
    by the cloud before the route (their state in the registry)."""
    return True

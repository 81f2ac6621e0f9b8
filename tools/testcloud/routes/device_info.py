"""What the device uploads about itself (versions, skills, properties, configuration,
reset and camera logs) and the dynamic configuration it fetches and acknowledges.
Uploads are kept in the device's registry entry."""
from routes import CloudError, PARAM_ERROR, route


def _keep(req, name, value):
    req.device.setdefault("uploads", {}).setdefault(name, []).append(value)
    return True


@route("zubo.device.versions.update", "4.1")
def versions_update(req):
    """The device's own versions come as a JSON text, a sub-device's as an array."""
    sub_id = req.member("subId", str, optional=True)
    if sub_id is None:
        versions = req.json_member("versions", list)
    else:
        versions = req.member("versions", list)
    req.checks["versions entries"] = all(isinstance(v, dict) and isinstance(v.get("type"), int)
                                         and isinstance(v.get("softVer"), str) for v in versions)
    if not versions or not req.checks["versions entries"]:
        raise CloudError(PARAM_ERROR, "versions need type and softVer")
    return _keep(req, "versions", {"subId": sub_id, "versions": versions})


@route("zubo.device.skill.update", "1.0")
def skill_update(req):
    sub_id = req.member("subId", str, optional=True)
    skill = req.json_member("skill", dict)
    return _keep(req, "skill", {"subId": sub_id, "skill": skill})


@route("zubo.device.property.save", "1.0")
def property_save(req):
    return _keep(req, "property", {k: v for k, v in req.body.items() if k != "t"})


@route("zubo.device.construction.config.upload", "1.0")
def construction_config_upload(req):
    return _keep(req, "construction", {k: v for k, v in req.body.items() if k != "t"})


@route("zubo.device.dynamic.config.get", "1.0")
def dynamic_config_get(req):
    return req.device["dynamic_config"]


@route("zubo.device.dynamic.config.ack", "1.0")
def dynamic_config_ack(req):
    ack_id = req.member("ackId", str)
    req.checks["ackId issued"] = ack_id == req.device["dynamic_config"].get("ackId")
    if not req.checks["ackId issued"]:
        raise CloudError(PARAM_ERROR, "unknown ackId")
    return _keep(req, "ack", ack_id)


@route("atop.online.debug.log", None)
def reset_log(req):
    return _keep(req, "reset_log", req.member("data", str))


@route("zubo.device.log.report", "1.0")
def log_report(req):
    data = req.member("data", str)
    req.member("type", str, optional=True)
    return _keep(req, "log_report", {"type": req.body.get("type"), "data": data})

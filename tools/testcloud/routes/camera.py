"""The camera's calls: storage configurations by kind, P2P configuration and
password, cloud-recording notices, AI configuration and reports, the face lists and
presets. Reports are kept in the device's registry entry ("uploads"); answers come
from the entry's "p2p_config", "ai_config", "notify_start", "faces" when set."""
import hashlib

from routes import CloudError, PARAM_ERROR, route
from routes.device_info import _keep as keep
from routes.storage import storage_of

STORAGE_KINDS_V21 = ("HumanDetect", "Preset", "Ai")


def _body(req):
    return {k: v for k, v in req.body.items() if k != "t"}


@route("zubo.device.ipc.storage.config.get", "1.0")
def ipc_storage_config_get(req):
    return storage_of(req, "MediaStor")


@route("zubo.device.storage.config.get", "2.1")
def storage_config_get_v21(req):
    kind = req.member("type", str)
    req.checks["type known"] = kind in STORAGE_KINDS_V21
    if not req.checks["type known"]:
        raise CloudError(PARAM_ERROR, "unknown storage type %s" % kind)
    return storage_of(req, kind)


@route("zubo.device.ipc.p2p.config.get", "2.0")
def p2p_config_get(req):
    kind = req.member("type", int)
    return req.device.get("p2p_config") or {"type": kind, "p2pId": "p2p-" + req.device["dev_id"],
                                            "initStr": "init-test", "p2pKey": "key-test"}


@route("zubo.device.ipc.password.update", "1.0")
def password_update(req):
    password = req.member("password", str)
    req.checks["password given"] = password != ""
    if not password:
        raise CloudError(PARAM_ERROR, "empty password")
    return keep(req, "p2p_password", password)


@route("zubo.device.ipc.media.storage.notify.upload.start", "1.0")
def notify_upload_start(req):
    """With a "media_key" the answer hands it out whenever the device's key MD5 differs."""
    body = _body(req)
    keep(req, "notify_start", body)
    if req.device.get("notify_start"):
        return req.device["notify_start"]
    key = req.device.get("media_key")
    if key is None:
        return {"needUpdate": False}
    if body.get("enKeyMd5") == hashlib.md5(key.encode()).hexdigest():
        return {"needUpdate": False}
    return {"needUpdate": True, "encryptKey": key}


@route("zubo.device.ipc.media.storage.notify.upload.stop", "1.0")
def notify_upload_stop(req):
    return keep(req, "notify_stop", _body(req))


@route("zubo.device.ipc.media.storage.report.event", "1.0")
def report_event(req):
    return keep(req, "report_event", _body(req))


@route("zubo.device.ai.config.get", "1.0")
def ai_config_get_v10(req):
    return req.device.get("ai_config") or {"enable": False}


@route("zubo.device.ai.config.get", "2.0")
def ai_config_get_v20(req):
    kind = req.member("type", int)
    return req.device.get("ai_config") or {"type": kind, "enable": False}


@route("zubo.device.ai.detect.result.report", "1.0")
def ai_detect_report(req):
    return keep(req, "ai_detect", _body(req))


@route("zubo.device.ai.face.aquaintance.sample.get", "2.0")
def face_acquaintances(req):
    req.checks["v is 2"] = req.member("v", int) == 2
    req.checks["devId is the signer"] = req.member("devId", str) == req.device["dev_id"]
    if not (req.checks["v is 2"] and req.checks["devId is the signer"]):
        raise CloudError(PARAM_ERROR, "v must be 2 and devId the signing device")
    return {"acquaintance": req.device.get("faces", [])}


@route("zubo.device.ai.face.report", "2.0")
def face_signed_report(req):
    return keep(req, "face_signed", _body(req))


@route("zubo.device.ai.face.new.stranger.report", "2.0")
def face_new_report(req):
    keep(req, "face_new", _body(req))
    return len(req.device["uploads"]["face_new"])


@route("zubo.device.ipc.memory.point.add", "2.0")
def preset_add(req):
    return keep(req, "preset_add", _body(req))


@route("zubo.device.ipc.memory.point.delete", "1.0")
def preset_delete(req):
    return keep(req, "preset_delete", _body(req))


@route("zubo.device.ipc.memory.point.list", "1.0")
def preset_list(req):
    return req.device.get("uploads", {}).get("preset_add", [])

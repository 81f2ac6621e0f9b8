"""Firmware upgrade info and upgrade status. The registry's "firmware" entries
({"type", "file", "version"[, "sub_id"][, "silent"][, "url"][, "httpsUrl"]}) name
files served under /files/; the cloud announces their size and keyed digest."""
from routes import NO_RESULT, CloudError, PARAM_ERROR, route
import wire


def _offer(req, fw_type, sub_id, silent):
    for entry in req.device["firmware"]:
        if (entry.get("sub_id") == sub_id and bool(entry.get("silent")) == silent
                and (fw_type is None or entry.get("type") == fw_type)):
            data = req.cloud.file_bytes(entry["file"])
            if data is None:
                raise CloudError("FIRMWARE_NOT_EXISTS", "no file %s" % entry["file"])
            result = {"url": entry.get("url") or req.cloud.file_url(entry["file"]), "size": str(len(data)),
                      "hmac": wire.file_digest(data, req.device["sec_key"]), "version": entry["version"],
                      "type": entry.get("type", 0)}
            if entry.get("httpsUrl"):
                result["httpsUrl"] = entry["httpsUrl"]
            return result
    return NO_RESULT


@route("zubo.device.upgrade.get", "4.2")
def upgrade_get(req):
    fw_type = req.member("type", int)
    sub_id = req.member("subId", str, optional=True)
    return _offer(req, fw_type, sub_id, silent=False)


@route("zubo.device.upgrade.silent.get", "4.2")
def upgrade_silent_get(req):
    req.checks["subId present"] = "subId" in req.body
    if not req.checks["subId present"]:
        raise CloudError(PARAM_ERROR, "member subId missing")
    sub_id = req.member("subId", str, optional=True)
    return _offer(req, None, sub_id, silent=True)


@route("zubo.device.upgrade.status.update", "4.1")
def upgrade_status_update(req):
    req.member("type", int)
    status = req.member("upgradeStatus", int)
    req.member("subId", str, optional=True)
    req.device["upgrade_status"] = status
    return True

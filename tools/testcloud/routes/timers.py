"""Cloud schedules: their count, pages of them and the timer log. The registry's
"timers" list holds the schedule objects as the cloud hands them out; "timers_time",
when set, is the "lastFetchTime" the count answers (the time of the last change),
else the cloud's clock."""
from routes import CloudError, route


def _own_dev_id(req):
    req.checks["devId matches"] = req.member("devId", str) == req.device["dev_id"]
    if not req.checks["devId matches"]:
        raise CloudError("DEV_ID_ILLEGAL")


@route("zubo.device.timer.count", "4.0")
def timer_count(req):
    _own_dev_id(req)
    req.number_text("lastFetchTime")
    changed = req.device.get("timers_time")
    return {"lastFetchTime": req.now if changed is None else changed, "count": len(req.device["timers"])}


@route("zubo.device.timer.get", "4.0")
def timer_get(req):
    _own_dev_id(req)
    offset = max(0, req.number_text("offset"))
    limit = max(0, req.number_text("limit"))
    return {"timers": req.device["timers"][offset:offset + limit]}


@route("zubo.device.timer.log.upload", "1.0")
def timer_log_upload(req):
    req.device.setdefault("uploads", {}).setdefault("timer_log", []).append(
        {k: v for k, v in req.body.items() if k != "t"})
    return True

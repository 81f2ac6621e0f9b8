"""Object-storage configuration, its limits, CA certificates of storage hosts, the
picture encryption key and the device token. The registry's "storage" holds a
configuration per type ("MediaStor", "Motion", "FaceDetect", "HumanDetect", "Preset",
"Ai"); missing ones are made up here."""
import base64
import ssl

from routes import route

TYPES = ("MediaStor", "Motion", "FaceDetect")


def storage_of(req, kind):
    stored = req.device["storage"].get(kind)
    if stored is not None:
        return stored
    return {"provider": "s3", "ak": "testak", "sk": "testsk", "expiration": str(req.now + 3600),
            "bucket": "testbucket", "endpoint": req.cloud.host, "region": "local", "mode": "normal",
            "token": "testtoken", "videoLongestTime": 300, "msgType": 1,
            "pathConfig": {"mediaStor": "media", "log": "log", "detect": "detect", "preset": "preset"}}


@route("zubo.device.storage.config.get", "3.1")
def storage_config_get(req):
    kind = req.member("type", str)
    req.checks["type known"] = kind in TYPES
    return storage_of(req, kind if kind in TYPES else "Motion")


@route("zubo.device.storage.config.get", "1.1")
def storage_config_get_v11(req):
    with_video = req.member("withVideoDataStorage", str)
    req.checks["withVideoDataStorage"] = with_video in ("true", "false")
    return storage_of(req, "MediaStor" if with_video == "true" else "Motion")


@route("zubo.device.restriction.config.get", "1.0")
def restriction_config_get(req):
    return req.device["restriction"]


@route("zubo.device.domain.certificate.get", "1.0")
def certificate_get(req):
    """The Base64 DER certificate registered for the domain, the storage stub's CA
    for its hosts, else the test CA's."""
    domain = req.member("domain", str)
    known = req.device["certificates"].get(domain)
    if known is not None:
        return known
    if req.cloud.storage is not None and req.cloud.storage.owns(domain):
        return req.cloud.storage.ca_base64()
    return base64.b64encode(ssl.PEM_cert_to_DER_cert(req.cloud.ca_pem.decode())).decode()


@route("zubo.device.ipc.storage.secret.get", "1.0")
def storage_secret_get(req):
    return {"encryptKey": req.device["encrypt_key"]}


@route("zubo.device.token.create", "1.0")
def token_create(req):
    return {"token": req.device["token"]}

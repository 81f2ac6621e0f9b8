"""The object-storage stub: HTTPS PUT of one object, accepted only when the request
carries a valid signature of the storage configuration the cloud handed out for its
host (Aliyun OSS header signature, AWS Signature Version 4 with an unsigned payload
and a session token, or an Azure shared access signature in the URL). Accepted
objects are kept in memory. Its server certificate comes from a CA of its own, which
only the certificate route hands out; rotate() replaces both."""
import base64
import calendar
import hashlib
import hmac
import os
import ssl
import time
from email.utils import parsedate_to_datetime
from urllib.parse import parse_qsl, unquote, urlsplit

import certs
import listener as listener_mod

SKEW_SECONDS = 900
URL_EXPIRES = 60  # lifetime of a signed download address


class Storage:
    def __init__(self, cert_dir, domain):
        self.cert_dir = cert_dir
        self.domain = domain
        self.generation = 0
        self.objects = {}    # "host/path" -> bytes
        self.ca_pem = b""
        self.context = None
        self.rotate()

    def rotate(self):
        """A new CA and server certificate; connections after this use them."""
        self.generation += 1
        directory = os.path.join(self.cert_dir, "storage%d" % self.generation)
        ca, cert, key = certs.make(directory, names=["*." + self.domain, self.domain],
                                   ca_common_name="storage CA %d" % self.generation)
        with open(ca, "rb") as f:
            self.ca_pem = f.read()
        self.context = listener_mod.tls_context(cert, key)

    def owns(self, domain):
        return domain == self.domain or domain.endswith("." + self.domain)

    def ca_base64(self):
        return base64.b64encode(ssl.PEM_cert_to_DER_cert(self.ca_pem.decode())).decode()

    def put(self, registry, method, target, headers, body, now):
        """(status, log entry members) of one PUT; the object is kept when accepted."""
        path, _, query = target.partition("?")
        host = headers.get("host", "")
        config = find_config(registry, host)
        entry = {"host": host, "path": path, "query_length": len(query), "size": len(body),
                 "headers": {k: v for k, v in headers.items()}}
        if config is None:
            entry["verdict"] = "no storage configuration for host"
            return 403, entry
        provider = config.get("provider")
        entry["provider"] = provider
        checker = CHECKS.get(provider)
        checks = checker(config, method, path, query, headers, now) if checker else {"provider known": False}
        checks["not expired"] = _not_expired(config, now)
        entry["checks"] = checks
        if not all(checks.values()):
            entry["verdict"] = "refused: " + ", ".join(sorted(k for k, v in checks.items() if not v))
            return 403, entry
        key = host + unquote(path)
        self.objects[key] = body
        entry["verdict"] = "stored"
        entry["key"] = key
        return (201 if provider == "azure" else 200), entry


    def fetch(self, registry, url, now):
        """(status, log entry members, bytes) of a GET of a signed download address."""
        parts = urlsplit(url)
        host, path, query = parts.netloc, parts.path, parts.query
        entry = {"host": host, "path": path, "query_length": len(query)}
        config = find_config(registry, host)
        if parts.scheme != "https" or config is None:
            entry["verdict"] = "no storage configuration for host"
            return 403, entry, b""
        provider = config.get("provider")
        entry["provider"] = provider
        checker = URL_CHECKS.get(provider)
        checks = checker(config, host, path, query, now) if checker else {"provider known": False}
        entry["checks"] = checks
        if not all(checks.values()):
            entry["verdict"] = "refused: " + ", ".join(sorted(k for k, v in checks.items() if not v))
            return 403, entry, b""
        key = host + unquote(path)
        data = self.objects.get(key)
        if data is None:
            entry["verdict"] = "no such object"
            return 404, entry, b""
        entry["verdict"] = "served"
        entry["key"] = key
        return 200, entry, data


def host_of(config):
    if config.get("provider") == "azure":
        return "%s%s" % (config.get("ak", ""), config.get("endpoint", ""))
    return "%s.%s" % (config.get("bucket", ""), config.get("endpoint", ""))


def find_config(registry, host):
    for device in registry.devices:
        for config in device["storage"].values():
            if isinstance(config, dict) and host_of(config) == host:
                return config
    return None


def _not_expired(config, now):
    text = str(config.get("expiration", ""))
    return not text.isdigit() or int(text) > now


def _header_time_ok(value, now, form):
    try:
        if form == "amz":
            stamp = calendar.timegm(time.strptime(value, "%Y%m%dT%H%M%SZ"))
        else:
            stamp = parsedate_to_datetime(value).timestamp()
    except (TypeError, ValueError):
        return False
    return abs(stamp - now) <= SKEW_SECONDS


def check_oss(config, method, path, query, headers, now):
    oss_headers = sorted((k, v) for k, v in headers.items() if k.startswith("x-oss-"))
    canonical = "".join("%s:%s\n" % kv for kv in oss_headers)
    resource = "/%s%s" % (config["bucket"], unquote(path))
    to_sign = "\n".join([method, headers.get("content-md5", ""), headers.get("content-type", ""),
                         headers.get("date", ""), canonical + resource])
    mac = hmac.new(config["sk"].encode(), to_sign.encode(), hashlib.sha1).digest()
    want = "OSS %s:%s" % (config["ak"], base64.b64encode(mac).decode())
    return {"signature": hmac.compare_digest(headers.get("authorization", ""), want),
            "token": headers.get("x-oss-security-token") == config["token"],
            "time": _header_time_ok(headers.get("date"), now, "http"),
            "no query": query == ""}


def _parse_sigv4(value):
    scheme, _, rest = value.partition(" ")
    parts = dict(p.strip().split("=", 1) for p in rest.split(",") if "=" in p)
    return scheme, parts


def check_s3(config, method, path, query, headers, now):
    scheme, parts = _parse_sigv4(headers.get("authorization", ""))
    amz_date = headers.get("x-amz-date", "")
    signed = parts.get("SignedHeaders", "").split(";")
    scope = "%s/%s/%s/s3/aws4_request" % (config["ak"], amz_date[:8], config["region"])
    checks = {"scheme": scheme == "AWS4-HMAC-SHA256", "credential": parts.get("Credential") == scope,
              "token signed": "x-amz-security-token" in signed and "host" in signed,
              "token": headers.get("x-amz-security-token") == config["token"],
              "unsigned payload": headers.get("x-amz-content-sha256") == "UNSIGNED-PAYLOAD",
              "time": _header_time_ok(amz_date, now, "amz")}
    if not all(h in headers for h in signed):
        checks["signature"] = False
        return checks
    # The signature botocore computes from what was received: method, raw path and
    # the signed headers. (botocore is imported here: it takes a good part of a
    # second, which every start of the cloud would pay.)
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    request = AWSRequest(method=method, url="https://%s%s%s" % (headers.get("host", ""), path,
                                                                "?" + query if query else ""),
                         headers={h: headers[h] for h in signed}, data=b"")
    request.context["timestamp"] = amz_date
    auth = S3SigV4Auth(Credentials(config["ak"], config["sk"], config["token"]), "s3", config["region"])
    want = auth.signature(auth.string_to_sign(request, auth.canonical_request(request)), request)
    checks["signature"] = hmac.compare_digest(parts.get("Signature", ""), want)
    return checks


def check_azure(config, method, path, query, headers, now):
    token = config["token"]
    issued = token[1:] if token.startswith("?") else token
    sv = dict(parse_qsl(issued, keep_blank_values=True)).get("sv")
    return {"sas intact": query == issued, "container": path.startswith("/%s/" % config["bucket"]),
            "blob type": headers.get("x-ms-blob-type") == "BlockBlob",
            "version": sv is not None and headers.get("x-ms-version") == sv,
            "no authorization": "authorization" not in headers}


CHECKS = {"oss": check_oss, "s3": check_s3, "azure": check_azure}


# --- signed download addresses (GET) -----------------------------------------

def check_s3_url(config, host, path, query, now):
    """An AWS Signature Version 4 presigned GET: botocore's query signer recomputes
    the signature over the decoded parameters (its own encoding)."""
    params = parse_qsl(query, keep_blank_values=True)
    p = dict(params)
    amz_date = p.get("X-Amz-Date", "")
    scope = "%s/%s/%s/s3/aws4_request" % (config["ak"], amz_date[:8], config["region"])
    try:
        signed_at = calendar.timegm(time.strptime(amz_date, "%Y%m%dT%H%M%SZ"))
    except ValueError:
        signed_at = None
    checks = {"algorithm": p.get("X-Amz-Algorithm") == "AWS4-HMAC-SHA256", "credential": p.get("X-Amz-Credential") == scope,
              "signed headers": p.get("X-Amz-SignedHeaders") == "host",
              "token": p.get("X-Amz-Security-Token") == config["token"],
              "expires": p.get("X-Amz-Expires") == str(URL_EXPIRES),
              "not expired": signed_at is not None and signed_at - SKEW_SECONDS <= now <= signed_at + URL_EXPIRES,
              "no duplicates": len(p) == len(params)}
    from botocore.auth import S3SigV4QueryAuth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    request = AWSRequest(method="GET", url="https://%s%s" % (host, path), headers={}, data=b"")
    request.params = [(k, v) for k, v in params if k != "X-Amz-Signature"]
    request.context["timestamp"] = amz_date
    auth = S3SigV4QueryAuth(Credentials(config["ak"], config["sk"], config["token"]), "s3", config["region"],
                            expires=URL_EXPIRES)
    want = auth.signature(auth.string_to_sign(request, auth.canonical_request(request)), request)
    checks["signature"] = hmac.compare_digest(p.get("X-Amz-Signature", ""), want)
    return checks


def check_oss_url(config, host, path, query, now):
    """An Aliyun OSS signed GET: HMAC-SHA1 over GET, the expiry and the resource with
    its security token."""
    params = parse_qsl(query, keep_blank_values=True)
    p = dict(params)
    expires = p.get("Expires", "")
    to_sign = "GET\n\n\n%s\n/%s%s?security-token=%s" % (expires, config["bucket"], unquote(path), config["token"])
    mac = base64.b64encode(hmac.new(config["sk"].encode(), to_sign.encode(), hashlib.sha1).digest()).decode()
    return {"access key": p.get("OSSAccessKeyId") == config["ak"],
            "signature": hmac.compare_digest(p.get("Signature", ""), mac),
            "token": p.get("security-token") == config["token"],
            "not expired": expires.isdigit() and now <= int(expires) <= now + URL_EXPIRES + 5,
            "no duplicates": len(p) == len(params)}


def check_azure_url(config, host, path, query, now):
    """An Azure blob address: the issued shared access signature, unchanged, then
    the device's own members."""
    token = config["token"]
    issued = token[1:] if token.startswith("?") else token
    container = "/%s/" % config["bucket"]
    tail = "&v=1.0&bucket=%s&zbpath=%s" % (config["bucket"], unquote(path)[len(container) - 1:])
    return {"sas intact": query == issued + tail, "container": path.startswith(container)}


URL_CHECKS = {"oss": check_oss_url, "s3": check_s3_url, "azure": check_azure_url}

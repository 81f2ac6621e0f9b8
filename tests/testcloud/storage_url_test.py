"""The storage stub's signed download addresses: presigned GETs made independently
(S3 by botocore's own query signer, OSS and Azure by their formulas) are served,
changed or expired ones refused; no server needed."""
import base64
import hashlib
import hmac
import os
import sys
import tempfile
import time
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "testcloud"))

from botocore.auth import S3SigV4QueryAuth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

import storage  # noqa: E402

TOKEN = "FQoGZXIvYXdz//+k9/Qx+Tz3w=="
S3 = {"provider": "s3", "ak": "AKIDSTORAGETEST", "sk": "s3/Secret+Key0123", "bucket": "zb-media",
      "endpoint": "storage.test", "region": "us-east-1", "token": TOKEN}
OSS = dict(S3, provider="oss", ak="LTAIstoragetest", sk="Zb7Q9mL2xR4tV6yN", bucket="zb-oss")
AZURE = {"provider": "azure", "ak": "zbacct", "sk": "unused", "bucket": "zbcontainer", "endpoint": ".storage.test",
         "region": "eastus", "token": "?sv=2021-08-06&ss=b&sp=rwc&sig=Zx9/q+0w="}
PATH = "/detect/dev01/1700000000.jpeg"


class Registry:
    def __init__(self, configs):
        self.devices = [{"storage": {str(i): c for i, c in enumerate(configs)}}]


def s3_url(config, path=PATH):
    """A presigned GET by botocore, with the device's own bucket and v members."""
    host = "%s.%s" % (config["bucket"], config["endpoint"])
    request = AWSRequest(method="GET", url="https://%s%s" % (host, path), headers={}, data=b"")
    request.params = {"bucket": config["bucket"], "v": "1.0"}
    S3SigV4QueryAuth(Credentials(config["ak"], config["sk"], config["token"]), "s3", config["region"],
                     expires=60).add_auth(request)
    return request.url


def oss_url(config, expires, path=PATH):
    to_sign = "GET\n\n\n%d\n/%s%s?security-token=%s" % (expires, config["bucket"], path, config["token"])
    sig = base64.b64encode(hmac.new(config["sk"].encode(), to_sign.encode(), hashlib.sha1).digest()).decode()
    return ("https://%s.%s%s?Expires=%d&OSSAccessKeyId=%s&Signature=%s&v=1.0&bucket=%s&security-token=%s" %
            (config["bucket"], config["endpoint"], path, expires, config["ak"], quote(sig, safe=""),
             config["bucket"], quote(config["token"], safe="")))


def azure_url(config, path=PATH):
    return "https://%s%s/%s%s%s&v=1.0&bucket=%s&zbpath=%s" % (config["ak"], config["endpoint"], config["bucket"], path,
                                                              config["token"], config["bucket"], path)


class SignedUrls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory(prefix="storage-url-")
        cls.stub = storage.Storage(cls.certs.name, "storage.test")
        cls.registry = Registry([S3, OSS, AZURE])
        for config in (S3, OSS, AZURE):
            prefix = storage.host_of(config) + ("/" + config["bucket"] if config["provider"] == "azure" else "")
            cls.stub.objects[prefix + PATH] = b"\xff\xd8" + config["provider"].encode() + b"\xff\xd9"

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def fetch(self, url, now=None):
        status, entry, data = self.stub.fetch(self.registry, url, int(now or time.time()))
        return status, entry.get("checks", {}), data

    def test_independently_signed_addresses_are_served(self):
        now = int(time.time())
        for name, url in (("s3", s3_url(S3)), ("oss", oss_url(OSS, now + 60)), ("azure", azure_url(AZURE))):
            with self.subTest(name):
                status, checks, data = self.fetch(url, now)
                self.assertEqual(status, 200, checks)
                self.assertEqual(data, b"\xff\xd8" + name.encode() + b"\xff\xd9")

    def test_changed_or_expired_addresses_are_refused(self):
        now = int(time.time())
        s3 = s3_url(S3)
        cases = [
            ("s3 signature", s3[:-1] + ("0" if s3[-1] != "0" else "1"), now, "signature"),
            ("s3 bucket member", s3.replace("bucket=zb-media", "bucket=zb-mediax"), now, "signature"),
            ("s3 token", s3.replace("X-Amz-Security-Token=", "X-Amz-Security-Token=x"), now, "token"),
            ("s3 after a minute", s3, now + 61, "not expired"),
            ("oss expired", oss_url(OSS, now - 1), now, "not expired"),
            ("oss an hour ahead", oss_url(OSS, now + 3600), now, "not expired"),
            ("oss signature", oss_url(OSS, now + 60).replace("Expires=%d" % (now + 60), "Expires=%d" % (now + 59)),
             now, "signature"),
            ("oss token", oss_url(dict(OSS, token="other"), now + 60), now, "token"),
            ("azure members", azure_url(AZURE).replace("&v=1.0", ""), now, "sas intact"),
            ("azure token", azure_url(dict(AZURE, token="?sv=2021-08-06&sig=x")), now, "sas intact"),
        ]
        for name, url, at, failed in cases:
            with self.subTest(name):
                status, checks, data = self.fetch(url, at)
                self.assertEqual(status, 403)
                self.assertFalse(checks.get(failed, True), checks)
                self.assertEqual(data, b"")

    def test_unknown_hosts_and_missing_objects(self):
        status, _, _ = self.fetch(s3_url(dict(S3, bucket="other")))
        self.assertEqual(status, 403)
        status, checks, _ = self.fetch(s3_url(S3, "/detect/dev01/none.jpeg"))
        self.assertEqual(status, 404, checks)


if __name__ == "__main__":
    unittest.main()

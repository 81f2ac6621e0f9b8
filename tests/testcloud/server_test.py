"""The running test cloud over HTTPS: the vectors on the wire, sign and body checks,
every API route, each fault for exactly its N calls, file ranges, fixed ports and the
control port."""
import base64
import hashlib
import hmac
import json
import os
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from cloud_harness import AUTH_KEY, DEVICE, SEC_KEY, TOOL, CloudProcess, Response
import routes
import wire

DEV_ID = DEVICE["dev_id"]
UUID = DEVICE["uuid"]
CONFIG_QUERY = ('a=zubo.device.config.get&et=1&other={"token":"AbCd1234","region":"AY"}&t=1700000000'
                '&uuid=zb1234567890abcdef&v=4.1&sign=503ffa9487446b80e5332f64b965be1c')
CONFIG_DATA = b"data=709315AC16014EA30FA0E9552383DAFD1E0B8A44EC8549086082D57B0BBF9450"
UPGRADE_QUERY = ("a=zubo.device.upgrade.get&devId=6c1234567890abcdefghij&et=1&t=1700000100&v=4.2"
                 "&sign=d6fde8b6154e9e0c7bab4248e80c7944")
UPGRADE_DATA = b"data=263EFD148D319FCC61781E843687F6BAC77B2B7D0B496481B9E9FAE20BF40442"
FIRMWARE = os.urandom(100003)
ENDPOINTS = ("httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl", "mediaMqttUrl")


def secret_call(cloud, api, version, body=None, **kw):
    return cloud.call(api, version, SEC_KEY, body, dev_id=DEV_ID, **kw)


class CloudTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.TemporaryDirectory(prefix="testcloud-files-")
        with open(os.path.join(cls.files.name, "pic.jpg"), "wb") as f:
            f.write(b"\xff\xd8picture\xff\xd9")
        cls.cloud = CloudProcess("--files", cls.files.name)

    @classmethod
    def tearDownClass(cls):
        cls.cloud.stop()
        cls.files.cleanup()

    def setUp(self):
        self.cloud.ok(cmd="clear_faults")
        self.cloud.ok(cmd="set", time_window=0)
        self.cloud.ok(cmd="device", device=DEVICE)
        self.cloud.log()

    def post_raw(self, port, query, data):
        return self.cloud.exchange(self.cloud.ports[port], "POST", "/d.json?" + query, data,
                                   [("Content-Type", "application/x-www-form-urlencoded")])


class Vectors(CloudTestCase):
    def test_config_get_vector_on_a_region_port(self):
        reply = self.post_raw("AY", CONFIG_QUERY, CONFIG_DATA)
        self.assertEqual(200, reply.status)
        plain = reply.plain(AUTH_KEY)
        self.assertTrue(plain["success"])
        self.assertEqual("https://127.0.0.1:%d/d.json" % self.cloud.ports["api"], plain["result"]["httpsUrl"])
        self.assertEqual(sorted(ENDPOINTS + ("stdTimeZone", "dstIntervals")), sorted(plain["result"]))
        [entry] = self.cloud.log()
        self.assertEqual(("AY", "zubo.device.config.get", "4.1", "ok", "auth"),
                         (entry["listener"], entry["api"], entry["version"], entry["sign"], entry["key"]))
        self.assertEqual({"t": 1700000000}, entry["body"])
        self.assertEqual('{"token":"AbCd1234","region":"AY"}', entry["params"]["other"])
        self.assertTrue(entry["order_ok"])
        self.assertEqual("ok", entry["time"])  # no window set: the skew is only recorded
        self.assertLess(entry["time_skew"], -3600)

    def test_upgrade_get_vector(self):
        plain = self.post_raw("api", UPGRADE_QUERY, UPGRADE_DATA).plain(SEC_KEY)
        self.assertEqual({"success": True, "t": plain["t"]}, plain)  # no firmware offered
        [entry] = self.cloud.log()
        self.assertEqual(("zubo.device.upgrade.get", "4.2", "ok", "secret"),
                         (entry["api"], entry["version"], entry["sign"], entry["key"]))
        self.assertEqual({"type": 0, "t": 1700000100}, entry["body"])

    def test_bad_signs_are_logged_and_answered_unsigned(self):
        unsigned_query = UPGRADE_QUERY[:UPGRADE_QUERY.index("&sign=")]
        wrong = UPGRADE_QUERY[:-1] + "5"
        upper = unsigned_query + "&sign=D6FDE8B6154E9E0C7BAB4248E80C7944"
        cases = [("wrong", wrong, "bad"), ("upper-case", upper, "bad"), ("none", unsigned_query, "missing")]
        for name, query, verdict in cases:
            with self.subTest(name):
                reply = self.post_raw("api", query, UPGRADE_DATA).json()
                self.assertEqual({"success": False, "errorCode": "signature error", "e": False},
                                 {k: reply[k] for k in ("success", "errorCode", "e")})
                self.assertNotIn("sign", reply)
                [entry] = self.cloud.log()
                self.assertEqual(verdict, entry["sign"])
                self.assertEqual("signature error (unsigned)", entry["answer"])
                self.assertEqual({"type": 0, "t": 1700000100}, entry["body"])  # still decrypted for the log

    def test_unknown_identities_are_answered_unsigned(self):
        cases = [("devId", dict(dev_id="nosuchdevice0000000000"), "secret", "GATEWAY_NOT_EXISTS"),
                 ("uuid", dict(uuid="zbnosuchuuid000000"), "auth", "UUID_NOT_EXISTS")]
        for name, ids, key, code in cases:
            with self.subTest(name):
                api = "zubo.device.token.create" if key == "secret" else "zubo.device.active"
                version = "1.0" if key == "secret" else "4.1"
                reply = self.cloud.call(api, version, SEC_KEY, **ids).json()
                self.assertEqual((False, code, False), (reply["success"], reply["errorCode"], reply["e"]))
                self.assertEqual("unknown", self.cloud.log()[0]["sign"])

    def test_body_and_time_checks(self):
        t = int(time.time())
        cases = [
            # name, body text as sent, query t, window, expected errorCode, log field, value
            ("t differs", '{"t":%d}' % (t + 1), t, 0, "BODY_ILLEGAL", "body_verdict", "t differs from the query's"),
            ("t as text", '{"t":"%d"}' % t, t, 0, "BODY_ILLEGAL", "body_verdict", "t differs from the query's"),
            ("not an object", "[1]", t, 0, "BODY_ILLEGAL", "body_verdict", "not an object"),
            ("skewed", '{"t":%d}' % (t - 600), t - 600, 60, "EXPIRE", "time", "skew"),
            ("in window", '{"t":%d}' % (t - 30), t - 30, 60, None, "time", "ok"),
            ("no t", '{"t":%d}' % t, None, 0, "PARAM_ILLEGAL", "time", "missing"),
        ]
        for name, text, query_t, window, code, field, value in cases:
            with self.subTest(name):
                self.cloud.ok(cmd="set", time_window=window)
                pairs = [("a", "zubo.device.token.create"), ("devId", DEV_ID), ("et", "1"), ("v", "1.0")]
                pairs = sorted(pairs + ([("t", str(query_t))] if query_t else []))
                query = "&".join("%s=%s" % p for p in pairs) + "&sign=" + wire.query_sign(pairs, SEC_KEY)
                plain = self.post_raw("api", query, wire.encrypt_body(SEC_KEY, text).encode()).plain(SEC_KEY)
                self.assertEqual(code, plain.get("errorCode"))
                self.assertEqual(value, self.cloud.log()[0][field])

    def test_undecryptable_body(self):
        pairs = sorted([("a", "zubo.device.token.create"), ("devId", DEV_ID), ("et", "1"),
                        ("t", str(int(time.time()))), ("v", "1.0")])
        query = "&".join("%s=%s" % p for p in pairs) + "&sign=" + wire.query_sign(pairs, SEC_KEY)
        for form in (b"data=XYZ", b"", wire.encrypt_body("another key 1234", '{"t":1}').encode()):
            with self.subTest(form=form):
                plain = self.post_raw("api", query, form).plain(SEC_KEY)
                self.assertEqual("BODY_ILLEGAL", plain["errorCode"])
                entry = self.cloud.log()[0]
                self.assertTrue(entry["body_verdict"].startswith("undecryptable"), entry["body_verdict"])

    def test_unknown_api_or_version(self):
        for api, version in (("zubo.device.upgrade.get", "4.1"), ("zubo.device.nothing", "1.0")):
            with self.subTest(api=api, version=version):
                plain = secret_call(self.cloud, api, version).plain(SEC_KEY)
                self.assertEqual("API_OR_API_VERSION_WRONG", plain["errorCode"])


def holds(check, reply):
    """Whether the check holds for the reply; a reply it cannot read does not hold."""
    try:
        return bool(check(reply))
    except (KeyError, ValueError, TypeError):
        return False


def _correct_sign(outer):
    return wire.reply_sign(outer["result"], outer["t"], SEC_KEY)


def _json_fails(r):
    try:
        r.json()
    except ValueError:
        return True
    return False


def _b64_fails(text):
    try:
        base64.b64decode(text, validate=True)
    except ValueError:
        return True
    return False


def _plain_fails(r):
    outer = r.json()
    try:
        json.loads(wire.aes_decrypt(SEC_KEY, base64.b64decode(outer["result"])))
    except ValueError:
        return _correct_sign(outer) == outer["sign"]
    return False


FAULTS = [
    # spec, what a faulty answer shows
    ({"kind": "error", "errorCode": "EXPIRE", "errorMsg": "late"},
     lambda r: (r.plain(SEC_KEY)["errorCode"], r.plain(SEC_KEY)["errorMsg"]) == ("EXPIRE", "late")),
    ({"kind": "error", "errorCode": "DEVICE_ALREADY_BIND"},
     lambda r: r.plain(SEC_KEY)["errorCode"] == "DEVICE_ALREADY_BIND" and "errorMsg" not in r.plain(SEC_KEY)),
    ({"kind": "unsigned", "errorCode": "DEVICE_REMOVED"},
     lambda r: r.json()["e"] is False and r.json()["errorCode"] == "DEVICE_REMOVED"),
    ({"kind": "unsigned", "success": True, "result": {"token": "free"}},
     lambda r: r.json()["e"] is False and r.json()["success"] and r.json()["result"] == {"token": "free"}),
    ({"kind": "bad_sign"}, lambda r: len(r.json()["sign"]) == 16 and r.json()["sign"] != _correct_sign(r.json())),
    ({"kind": "bad_sign", "form": "upper"},
     lambda r: r.json()["sign"] == _correct_sign(r.json()).upper() != _correct_sign(r.json())),
    ({"kind": "bad_sign", "form": "short"}, lambda r: r.json()["sign"] == _correct_sign(r.json())[:15]),
    ({"kind": "malformed", "what": "json"}, _json_fails),
    ({"kind": "malformed", "what": "base64"},
     lambda r: _b64_fails(r.json()["result"]) and _correct_sign(r.json()) == r.json()["sign"]),
    ({"kind": "malformed", "what": "cipher"},
     lambda r: len(base64.b64decode(r.json()["result"])) % 16 != 0 and _correct_sign(r.json()) == r.json()["sign"]),
    ({"kind": "malformed", "what": "plain"}, _plain_fails),
    ({"kind": "malformed", "what": "no_t"}, lambda r: sorted(r.json()) == ["result", "sign"]),
    ({"kind": "malformed", "what": "no_sign"}, lambda r: sorted(r.json()) == ["result", "t"]),
    ({"kind": "malformed", "what": "no_result"}, lambda r: sorted(r.json()) == ["sign", "t"]),
    ({"kind": "result", "result": [1, "x"]}, lambda r: r.plain(SEC_KEY)["result"] == [1, "x"]),
    ({"kind": "http_status", "status": 500}, lambda r: r.status == 500),
    ({"kind": "http_status", "status": 404}, lambda r: r.status == 404),
    ({"kind": "drop"}, lambda r: r.raw == b""),
    ({"kind": "chunked", "chunk": 7},
     lambda r: r.complete and len(r.chunks) > 2 and {len(c) for c in r.chunks[:-1]} == {7}
     and r.plain(SEC_KEY)["result"]["token"] == "tok-fixed"),
    ({"kind": "oversize", "bytes": 300 * 1024},
     lambda r: len(r.body) >= 300 * 1024 and r.plain(SEC_KEY)["result"]["token"] == "tok-fixed"),
    ({"kind": "cut", "bytes": 10}, lambda r: r.status == 200 and len(r.body) == 10 and not r.complete),
    ({"kind": "cut", "bytes": 0}, lambda r: r.status == 200 and r.body == b"" and not r.complete),
]


class Faults(CloudTestCase):
    API = "zubo.device.token.create"

    def normal(self, reply):
        return (reply.status == 200 and reply.complete and "transfer-encoding" not in reply.headers
                and len(reply.body) < 4096 and reply.json().get("e") is not False
                and reply.plain(SEC_KEY)["result"] == {"token": "tok-fixed"})

    def test_each_fault_applies_to_exactly_the_next_n_calls(self):
        self.cloud.ok(cmd="device", device=dict(DEVICE, token="tok-fixed"))
        for spec, faulty in FAULTS:
            with self.subTest(spec=spec):
                self.cloud.log()
                self.cloud.ok(cmd="fault", api=self.API, count=2, **spec)
                replies = []
                for _ in range(3):
                    replies.append(secret_call(self.cloud, self.API, "1.0"))
                    # Another API between the calls keeps its normal answer and uses up nothing.
                    other = secret_call(self.cloud, "zubo.device.ipc.storage.secret.get", "1.0")
                    self.assertTrue(other.plain(SEC_KEY)["success"])
                self.assertEqual([True, True, False], [holds(faulty, r) for r in replies])
                self.assertEqual([False, False, True], [holds(self.normal, r) for r in replies])
                log = [e for e in self.cloud.log() if e["api"] == self.API]
                self.assertEqual([[spec["kind"]]] * 2 + [[]], [e["faults"] for e in log])
                self.assertEqual("success", log[2]["answer"])
                if spec["kind"] in ("drop", "http_status"):
                    self.assertEqual(["dropped" if spec["kind"] == "drop" else "HTTP %d" % spec["status"]] * 2,
                                     [e["answer"] for e in log[:2]])

    def test_delay(self):
        self.cloud.ok(cmd="fault", api=self.API, kind="delay", seconds=0.5)
        start = time.monotonic()
        self.assertTrue(secret_call(self.cloud, self.API, "1.0").plain(SEC_KEY)["success"])
        self.assertGreaterEqual(time.monotonic() - start, 0.5)

    def test_version_limits_a_fault_and_faults_combine(self):
        self.cloud.ok(cmd="fault", api=self.API, version="9.9", kind="http_status")
        self.cloud.ok(cmd="fault", api=self.API, kind="chunked", chunk=1000)
        self.cloud.ok(cmd="fault", api=self.API, kind="oversize", bytes=270 * 1024)
        reply = secret_call(self.cloud, self.API, "1.0")
        self.assertEqual(200, reply.status)
        self.assertGreater(len(reply.chunks), 270)
        self.assertTrue(reply.plain(SEC_KEY)["success"])
        self.assertEqual(500, secret_call(self.cloud, self.API, "9.9").status)

    def test_fault_on_an_unsigned_failure(self):
        self.cloud.ok(cmd="fault", api=self.API, kind="unsigned", errorCode="DEVICE_REMOVED")
        self.cloud.ok(cmd="fault", api=self.API, kind="malformed", what="json")
        self.assertTrue(_json_fails(secret_call(self.cloud, self.API, "1.0")))

    def test_after_lets_the_first_calls_pass(self):
        self.cloud.ok(cmd="device", device=dict(DEVICE, token="tok-fixed"))
        self.cloud.ok(cmd="fault", api=self.API, kind="http_status", after=2, count=2)
        statuses = [secret_call(self.cloud, self.API, "1.0").status for _ in range(5)]
        self.assertEqual([200, 200, 500, 500, 200], statuses)

    def test_clear_faults(self):
        self.cloud.ok(cmd="fault", api=self.API, kind="drop", count=5)
        self.cloud.ok(cmd="clear_faults")
        self.assertTrue(secret_call(self.cloud, self.API, "1.0").plain(SEC_KEY)["success"])


class Files(CloudTestCase):
    def setUp(self):
        super().setUp()
        answer = self.cloud.ok(cmd="file", name="fw.bin", data=base64.b64encode(FIRMWARE).decode())
        self.assertEqual(len(FIRMWARE), answer["size"])

    def get(self, name, range_header=None):
        headers = [("Range", range_header)] if range_header else []
        return self.cloud.exchange(self.cloud.ports["api"], "GET", "/files/" + name, headers=headers)

    def test_ranges(self):
        n = len(FIRMWARE)
        cases = [
            (None, 200, FIRMWARE, None),
            ("bytes=0-", 206, FIRMWARE, "bytes 0-%d/%d" % (n - 1, n)),
            ("bytes=1000-", 206, FIRMWARE[1000:], "bytes 1000-%d/%d" % (n - 1, n)),
            ("bytes=10-19", 206, FIRMWARE[10:20], "bytes 10-19/%d" % n),
            ("bytes=%d-" % (n - 1), 206, FIRMWARE[-1:], "bytes %d-%d/%d" % (n - 1, n - 1, n)),
            ("bytes=99999-500000", 206, FIRMWARE[99999:], "bytes 99999-%d/%d" % (n - 1, n)),
            ("bytes=%d-" % n, 416, b"", "bytes */%d" % n),
        ]
        for range_header, status, body, content_range in cases:
            with self.subTest(range=range_header):
                reply = self.get("fw.bin", range_header)
                self.assertEqual((status, body, True), (reply.status, reply.body, reply.complete))
                self.assertEqual(content_range, reply.headers.get("content-range"))
        log = self.cloud.log()
        self.assertEqual([c[0] for c in cases], [e["range"] for e in log])
        self.assertEqual([c[1] for c in cases], [e["status"] for e in log])

    def test_file_faults_for_exactly_n_gets(self):
        cases = [
            ({"kind": "range_200"}, lambda r: r.status == 200 and r.body == FIRMWARE
             and "content-range" not in r.headers),
            ({"kind": "cut", "bytes": 5000}, lambda r: r.status == 206 and len(r.body) == 5000 and not r.complete
             and r.headers["content-length"] == str(len(FIRMWARE) - 100)),
            ({"kind": "http_status", "status": 500}, lambda r: r.status == 500),
            ({"kind": "drop"}, lambda r: r.raw == b""),
            ({"kind": "chunked", "chunk": 4096}, lambda r: r.complete and len(r.chunks) == 25
             and r.body == FIRMWARE[100:]),
            ({"kind": "range_shift", "by": 7}, lambda r: r.status == 206 and r.body == FIRMWARE[107:]
             and r.headers["content-range"] == "bytes 107-%d/%d" % (len(FIRMWARE) - 1, len(FIRMWARE))),
            ({"kind": "flip", "at": 150}, lambda r: r.status == 206 and r.body[50] == FIRMWARE[150] ^ 1
             and r.body[:50] + r.body[51:] == FIRMWARE[100:150] + FIRMWARE[151:]),
            ({"kind": "extra", "bytes": 9}, lambda r: r.status == 206 and r.body == FIRMWARE[100:] + b"\xa5" * 9
             and r.headers["content-range"] == "bytes 100-%d/%d" % (len(FIRMWARE) + 8, len(FIRMWARE) + 9)),
            ({"kind": "short", "bytes": 11}, lambda r: r.status == 206 and r.body == FIRMWARE[100:-11]
             and r.headers["content-range"] == "bytes 100-%d/%d" % (len(FIRMWARE) - 12, len(FIRMWARE) - 11)),
        ]
        for spec, faulty in cases:
            with self.subTest(spec=spec):
                self.cloud.ok(cmd="fault", file="fw.bin", count=2, **spec)
                self.get("pic.jpg", "bytes=100-")  # another file: not affected, nothing used up
                replies = [self.get("fw.bin", "bytes=100-") for _ in range(3)]
                self.assertEqual([True, True, False], [holds(faulty, r) for r in replies])
                self.assertEqual((206, FIRMWARE[100:], True), (replies[2].status, replies[2].body, replies[2].complete))

    def test_paced_body_arrives_whole_and_not_faster_than_the_rate(self):
        rate = 400000
        self.cloud.ok(cmd="fault", file="fw.bin", kind="pace", bytes_per_s=rate)
        start = time.monotonic()
        reply = self.get("fw.bin")
        elapsed = time.monotonic() - start
        self.assertEqual((200, FIRMWARE, True), (reply.status, reply.body, reply.complete))
        self.assertGreaterEqual(elapsed, 0.8 * len(FIRMWARE) / rate)

    def test_files_folder_and_missing_names(self):
        reply = self.get("pic.jpg")
        self.assertEqual((200, b"\xff\xd8picture\xff\xd9"), (reply.status, reply.body))
        for name in ("nothing.bin", "../pic.jpg", "..", "sub/pic.jpg", "%2e%2e/x"):
            with self.subTest(name=name):
                self.assertEqual(404, self.get(name).status)

    def test_registered_file_from_a_path(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(b"from a path")
            f.flush()
            self.cloud.ok(cmd="file", name="path.bin", path=f.name)
        self.assertEqual(b"from a path", self.get("path.bin").body)


class Routes(CloudTestCase):
    def setUp(self):
        super().setUp()
        self.cloud.ok(cmd="file", name="fw.bin", data=base64.b64encode(FIRMWARE).decode())
        self.timers = [{"id": "t%d" % i, "time": "07:%02d" % i, "loops": 127, "dps": {"1": True}} for i in range(8)]
        self.cloud.ok(cmd="device", device=dict(
            DEVICE, timers=self.timers, token="tok-9", encrypt_key="abcdef0123456789",
            firmware=[{"type": 0, "file": "fw.bin", "version": "1.2.3"},
                      {"type": 9, "file": "fw.bin", "version": "2.0.0", "sub_id": "sub1"},
                      {"type": 0, "file": "fw.bin", "version": "1.2.4", "silent": True}],
            dynamic_config={"config": {"stdTimeZone": "+01:00", "dstIntervals": [[1, 2]]}, "ackId": "ack-7"},
            certificates={"store.example": "QUJD"}))

    def digest(self):
        sha = hashlib.sha256(FIRMWARE).hexdigest().upper().encode()
        return hmac.new(SEC_KEY.encode(), sha, hashlib.sha256).hexdigest().upper()

    def test_every_api(self):
        with open(self.cloud.ca) as f:
            ca_der = ssl.PEM_cert_to_DER_cert(f.read())
        fw_url = "https://127.0.0.1:%d/files/fw.bin" % self.cloud.ports["api"]
        offer = {"url": fw_url, "size": str(len(FIRMWARE)), "hmac": self.digest(), "type": 0}
        rows = [
            # api (after "zubo.device."), version, body, result or a check of it
            ("config.get", "4.1", None, lambda r: all(k in r for k in ENDPOINTS) and r["stdTimeZone"] == "+01:00"),
            ("region.config.get", "1.0", '{"region":"EU", "env":"prod"}',
             lambda r: r["httpsUrl"].endswith(":%d/d.json" % self.cloud.ports["api"]) and r["dstIntervals"] == [[1, 2]]),
            ("active", "4.1", json.dumps({
                "token": "AbCd1234", "softVer": "1.0.0", "productKey": DEVICE["product_key"], "protocolVer": "2.2",
                "baselineVer": "30.01", "modules": '[{"type":9,"softVer":"1.0.0","online":true}]',
                "skillParam": '{"type":4,"skill":{}}', "cadVer": "1.0.1", "cdVer": "1.0.0",
                "options": '{"isFK":false}'}, separators=(",", ":")),
             lambda r: (r["devId"], r["secKey"], r["localKey"], r["schemaId"], json.loads(r["schema"])[0]["id"])
             == (DEV_ID, SEC_KEY, DEVICE["local_key"], "000000042", 1)),
            ("timer.count", "4.0", '{"devId":"%s","lastFetchTime":"0"}' % DEV_ID,
             lambda r: r["count"] == 8 and abs(r["lastFetchTime"] - time.time()) < 600),
            ("timer.get", "4.0", '{"devId":"%s","offset":"6","limit":"6"}' % DEV_ID, {"timers": self.timers[6:]}),
            ("reset", "4.0", None, True),
            ("upgrade.get", "4.2", '{"type":0}', dict(offer, version="1.2.3")),
            ("upgrade.get", "4.2", '{"subId":"sub1","type":9}', dict(offer, version="2.0.0", type=9)),
            ("upgrade.silent.get", "4.2", '{"subId":null}', dict(offer, version="1.2.4")),
            ("upgrade.status.update", "4.1", '{"type":0,"upgradeStatus":2}', True),
            ("upgrade.status.update", "4.1", '{"subId":"sub1","upgradeStatus":4,"type":9}', True),
            ("versions.update", "4.1", json.dumps({"versions": json.dumps([{"type": 0, "protocolVer": "2.2",
                                                                               "softVer": "1.0.0"}])}), True),
            ("versions.update", "4.1", '{"subId":"sub1", "versions":[{"type":9,"softVer":"1.0.0"}]}', True),
            ("dynamic.config.get", "1.0", None,
             {"config": {"stdTimeZone": "+01:00", "dstIntervals": [[1, 2]]}, "ackId": "ack-7"}),
            ("dynamic.config.ack", "1.0", '{"ackId":"ack-7"}', True),
            ("skill.update", "1.0", json.dumps({"skill": '{"type":4,"skill":{"p2p":1}}'}), True),
            ("skill.update", "1.0", json.dumps({"subId": "sub1", "skill": "{}"}), True),
            ("storage.config.get", "1.1", '{"withVideoDataStorage":"true"}',
             lambda r: all(k in r for k in ("ak", "sk", "bucket", "endpoint", "token", "provider", "mode"))),
            ("storage.config.get", "3.1", '{"type":"Motion"}', lambda r: r["pathConfig"]["detect"] == "detect"),
            ("timer.log.upload", "1.0", '{"timerId":"t1","dps":{"1":true}}', True),
            ("construction.config.upload", "1.0", '{"cfg":{"a":1}}', True),
            ("delete.status.get", "1.0", None, True),
            ("property.save", "1.0", '{"prop":"x"}', True),
            ("restriction.config.get", "1.0", None, {"storage": {"mtu": 1048576}, "videoLongestTime": 600}),
            ("domain.certificate.get", "1.0", '{"domain":"other.example"}', base64.b64encode(ca_der).decode()),
            ("domain.certificate.get", "1.0", '{"domain":"store.example"}', "QUJD"),
            ("ipc.storage.secret.get", "1.0", None, {"encryptKey": "abcdef0123456789"}),
            ("token.create", "1.0", None, {"token": "tok-9"}),
            ("log.report", "1.0", '{"type":"ipc_log","data":"[12-13 04:00:00 ZUBO][a.c:1] hi"}', True),
            ("atop.online.debug.log", None, '{"data":"power on"}', True),
            # the camera's calls
            ("ipc.storage.config.get", "1.0", None, lambda r: r["provider"] == "s3"),
            ("storage.config.get", "2.1", '{"type":"Preset"}', lambda r: r["pathConfig"]["preset"] == "preset"),
            ("storage.config.get", "3.1", '{"type":"FaceDetect"}', lambda r: "bucket" in r),
            ("ipc.p2p.config.get", "2.0", '{"type":4}', lambda r: r["type"] == 4 and r["p2pId"] == "p2p-" + DEV_ID),
            ("ipc.password.update", "1.0", '{"password":"pw1"}', True),
            ("ipc.media.storage.notify.upload.start", "1.0", '{"a":1}', {"needUpdate": False}),
            ("ipc.media.storage.notify.upload.stop", "1.0", '{"a":1}', True),
            ("ipc.media.storage.report.event", "1.0", '{"a":1}', True),
            ("ai.config.get", "1.0", None, {"enable": False}),
            ("ai.config.get", "2.0", '{"type":1}', {"type": 1, "enable": False}),
            ("ai.detect.result.report", "1.0", '{"a":1}', True),
            ("ai.face.aquaintance.sample.get", "2.0", '{"v":2,"devId":"%s"}' % DEV_ID, {"acquaintance": []}),
            ("ai.face.report", "2.0", '{"a":1}', True),
            ("ai.face.new.stranger.report", "2.0", '{"a":1}', 1),
            ("ipc.memory.point.add", "2.0", '{"name":"door"}', True),
            ("ipc.memory.point.delete", "1.0", '{"id":1}', True),
            ("ipc.memory.point.list", "1.0", '{}', [{"name": "door"}]),
        ]
        called = set()
        for api, version, body, expect in rows:
            name = api if api.startswith("atop.") else "zubo.device." + api
            with self.subTest(api=api, body=body):
                if api in ("config.get", "active"):
                    reply = self.cloud.call(name, version, AUTH_KEY, body, uuid=UUID,
                                            other='{"token":"AbCd1234","region":"EU"}' if version == "4.1"
                                            and api == "config.get" else None)
                else:
                    reply = secret_call(self.cloud, name, version, body)
                plain = reply.plain(AUTH_KEY if api in ("config.get", "active") else SEC_KEY)
                self.assertTrue(plain["success"], plain)
                if callable(expect):
                    self.assertTrue(expect(plain["result"]), plain["result"])
                else:
                    self.assertEqual(expect, plain["result"])
                [entry] = self.cloud.log()
                self.assertEqual((name, version, "ok"), (entry["api"], entry["version"], entry["sign"]))
                self.assertTrue(all(entry.get("checks", {}).values()), entry.get("checks"))
                called.add((name, version))
        routes.load()
        self.assertEqual(set(routes.ROUTES), called)  # no route left out of the table

    def test_uploads_and_state_are_kept(self):
        secret_call(self.cloud, "zubo.device.skill.update", "1.0", json.dumps({"skill": '{"type":4}'}))
        secret_call(self.cloud, "atop.online.debug.log", None, '{"data":"watchdog"}')
        device = self.cloud.ok(cmd="get_device", dev_id=DEV_ID)["device"]
        self.assertEqual([{"subId": None, "skill": {"type": 4}}], device["uploads"]["skill"])
        self.assertEqual(["watchdog"], device["uploads"]["reset_log"])
        self.assertFalse(device["activated"])

    def test_firmware_offer_downloads_and_matches_its_digest(self):
        result = secret_call(self.cloud, "zubo.device.upgrade.get", "4.2", '{"type":0}').plain(SEC_KEY)["result"]
        path = "/" + result["url"].split("/", 3)[3]
        data = self.cloud.exchange(self.cloud.ports["api"], "GET", path).body
        self.assertEqual(FIRMWARE, data)
        self.assertEqual(int(result["size"]), len(data))
        self.assertEqual(self.digest(), result["hmac"])
        self.assertEqual(64, len(result["hmac"]))

    def test_no_offer_without_firmware(self):
        for body in ('{"type":3}', '{"subId":"sub2","type":0}'):
            with self.subTest(body=body):
                plain = secret_call(self.cloud, "zubo.device.upgrade.get", "4.2", body).plain(SEC_KEY)
                self.assertEqual({"success": True, "t": plain["t"]}, plain)

    def test_refused_bodies(self):
        rows = [
            ("upgrade.get", "4.2", '{"type":"0"}', "PARAM_ILLEGAL", "type"),
            ("upgrade.silent.get", "4.2", "{}", "PARAM_ILLEGAL", "subId present"),
            ("upgrade.status.update", "4.1", '{"type":0}', "PARAM_ILLEGAL", "upgradeStatus"),
            ("region.config.get", "1.0", '{"env":"prod"}', "PARAM_ILLEGAL", "region"),
            ("versions.update", "4.1", '{"versions":"[{\\"type\\":0"}', "PARAM_ILLEGAL", "versions parses"),
            ("versions.update", "4.1", '{"versions":"[{\\"type\\":\\"0\\"}]"}', "PARAM_ILLEGAL",
             "versions entries"),
            ("skill.update", "1.0", '{"skill":"{\\"type\\":4"}', "PARAM_ILLEGAL", "skill parses"),
            ("dynamic.config.ack", "1.0", '{"ackId":"ack-0"}', "PARAM_ILLEGAL", "ackId issued"),
            ("timer.get", "4.0", '{"devId":"%s","offset":"x","limit":"6"}' % DEV_ID, "PARAM_ILLEGAL",
             "offset is a number"),
            ("timer.count", "4.0", '{"devId":"other","lastFetchTime":"0"}', "DEV_ID_ILLEGAL", "devId matches"),
            ("log.report", "1.0", '{"type":"ipc_log"}', "PARAM_ILLEGAL", "data"),
            ("domain.certificate.get", "1.0", "{}", "PARAM_ILLEGAL", "domain"),
        ]
        for api, version, body, code, check in rows:
            with self.subTest(api=api, body=body):
                plain = secret_call(self.cloud, "zubo.device." + api, version, body).plain(SEC_KEY)
                self.assertEqual(code, plain["errorCode"])
                self.assertIs(False, self.cloud.log()[0]["checks"][check])

    def test_device_states(self):
        for state, code in (("reset", "DEVICE_HAS_RESET_FACTORY"), ("removed", "GATEWAY_NOT_EXISTS")):
            with self.subTest(state=state):
                self.cloud.ok(cmd="device", device=dict(DEVICE, state=state))
                plain = secret_call(self.cloud, "zubo.device.delete.status.get", "1.0").plain(SEC_KEY)
                self.assertEqual(code, plain["errorCode"])


ACTIVE_BASE = {"token": "AbCd1234", "softVer": "1.0.0", "productKey": DEVICE["product_key"], "protocolVer": "2.2",
               "baselineVer": "30.01", "cadVer": "1.0.1", "cdVer": "1.0.0", "options": '{"isFK":false}'}


class Activation(CloudTestCase):
    def activate(self, **members):
        body = {k: v for k, v in dict(ACTIVE_BASE, **members).items() if v is not None}
        reply = self.cloud.call("zubo.device.active", "4.1", AUTH_KEY, json.dumps(body), uuid=UUID)
        return reply.plain(AUTH_KEY), self.cloud.log()[0]

    def test_activation_texts(self):
        modules = '[{"type":9,"softVer":"1.0.0","online":true}]'
        rows = [
            # members changed, errorCode (None: activated), the check that decides
            ("no serial number, no device id", {}, None, None),
            ("serial number and device id", {"hid": "SN0001", "devId": DEV_ID, "modules": modules}, None, None),
            ("modules and skills", {"modules": modules, "skillParam": '{"type":4,"skill":{}}'}, None, None),
            ("modules not JSON", {"modules": "[{\\\"type\\\":9}]"}, "PARAM_ILLEGAL", "modules parses"),
            ("modules an object", {"modules": "{}"}, "PARAM_ILLEGAL", "modules parses"),
            ("skills not JSON", {"skillParam": '{"type":4,'}, "PARAM_ILLEGAL", "skillParam parses"),
            ("options not JSON", {"options": "{\\\"isFK\\\":false}"}, "PARAM_ILLEGAL", "options parses"),
            ("options without isFK", {"options": "{}"}, "PARAM_ILLEGAL", "options isFK"),
            ("no options", {"options": None}, "PARAM_ILLEGAL", "options"),
            ("no cdVer", {"cdVer": None}, "PARAM_ILLEGAL", "cdVer"),
            ("other token", {"token": "Other123"}, "TOKEN_NOT_EXISTS", "token known"),
            ("other product", {"productKey": "pk0"}, "PRODUCT_KEY_ILLEGAL", "product key"),
            ("other device id", {"devId": "6cother"}, "DEV_ID_ILLEGAL", "devId matches"),
        ]
        for name, members, code, check in rows:
            with self.subTest(name):
                self.cloud.ok(cmd="device", device=DEVICE)
                plain, entry = self.activate(**members)
                self.assertEqual(code, plain.get("errorCode"), plain)
                activated = self.cloud.ok(cmd="get_device", uuid=UUID)["device"]["activated"]
                self.assertEqual(code is None, activated)
                if check:
                    self.assertIs(False, entry["checks"][check])
                else:
                    self.assertTrue(all(entry["checks"].values()), entry["checks"])
                    self.assertEqual(DEV_ID, plain["result"]["devId"])

    def test_optional_answers(self):
        self.cloud.ok(cmd="device", device=dict(DEVICE, wx_app_id="wxa", wx_dev_id="wxd",
                                                skill_result={"p2pId": "p1"}, schema="[]"))
        plain, _ = self.activate()
        self.assertEqual(("wxa", "wxd", {"p2pId": "p1"}, "[]"),
                         tuple(plain["result"][k] for k in ("wxAppId", "wxDevId", "skillResult", "schema")))

    def test_any_token_when_none_registered(self):
        self.cloud.ok(cmd="device", device=dict(DEVICE, tokens=[]))
        self.assertTrue(self.activate(token="whatever")[0]["success"])


class ProductClient(CloudTestCase):
    """The product's HTTP client and TLS layer (the httpget tool) against the cloud:
    certificate names, cipher suites, ranges and a signed call."""

    def setUp(self):
        super().setUp()
        self.httpget = os.environ.get("TESTCLOUD_HTTPGET")
        if not self.httpget:
            self.skipTest("TESTCLOUD_HTTPGET not set (CTest sets it)")
        self.assertTrue(os.access(self.httpget, os.X_OK), "build httpget first: " + self.httpget)
        self.cloud.ok(cmd="file", name="fw.bin", data=base64.b64encode(FIRMWARE).decode())

    def fetch(self, url, *args):
        with tempfile.NamedTemporaryFile() as out:
            run = subprocess.run([self.httpget, url, "--ca", self.cloud.ca, "-o", out.name] + list(args),
                                 capture_output=True, text=True, timeout=120)
            return run.returncode, run.stdout.strip(), out.read()

    def test_files_and_ranges(self):
        api = self.cloud.ports["api"]
        rows = [("localhost", (), 200, FIRMWARE), ("127.0.0.1", (), 200, FIRMWARE),
                ("localhost", ("--range", "1000,500"), 206, FIRMWARE[1000:1500])]
        for host, args, status, body in rows:
            with self.subTest(host=host, args=args):
                rc, out, data = self.fetch("https://%s:%d/files/fw.bin" % (host, api), *args)
                self.assertEqual((0, "status %d length %d" % (status, len(body))), (rc, out))
                self.assertEqual(body, data)

    def test_signed_call(self):
        url = "https://localhost:%d/d.json?%s" % (self.cloud.ports["AZ"], CONFIG_QUERY)
        rc, out, data = self.fetch(url, "--post", CONFIG_DATA.decode())
        self.assertEqual(0, rc, out)
        self.assertTrue(Response(b"HTTP/1.1 200 OK\r\n\r\n" + data).plain(AUTH_KEY)["success"])
        [entry] = self.cloud.log()
        self.assertEqual(("AZ", "ok", {"t": 1700000000}), (entry["listener"], entry["sign"], entry["body"]))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class StartUp(unittest.TestCase):
    def test_fixed_ports_names_and_registry_file(self):
        api, ay, control = free_ports(3)
        with tempfile.NamedTemporaryFile("w", suffix=".json") as reg:
            json.dump({"devices": [DEVICE]}, reg)
            reg.flush()
            cloud = CloudProcess("--listen", "api=%d" % api, "--listen", "AY=%d" % ay, "--control", str(control),
                                 "--registry", reg.name)
        try:
            self.assertEqual({"api": api, "AY": ay, "control": control}, cloud.ports)
            for host in ("localhost", "127.0.0.1"):
                with self.subTest(host=host):
                    reply = cloud.exchange(ay, "POST", "/d.json?" + CONFIG_QUERY, CONFIG_DATA, host=host)
                    plain = reply.plain(AUTH_KEY)
                    self.assertEqual("https://127.0.0.1:%d/d.json" % api, plain["result"]["httpsUrl"])
            self.assertEqual(["AY", "AY"], [e["listener"] for e in cloud.log()])
        finally:
            cloud.stop()

    def test_make_ca_then_reuse(self):
        with tempfile.TemporaryDirectory() as d:
            cmd = ["/usr/bin/python3", os.path.join(TOOL, "testcloud.py"), "--certs", d, "--make-ca"]
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=60, check=True).stdout
            self.assertEqual("CA %s\n" % os.path.join(d, "ca.pem"), out)
            made = [read_bytes(os.path.join(d, n)) for n in ("ca.pem", "server.pem")]
            subprocess.run(cmd, capture_output=True, timeout=60, check=True)
            self.assertEqual(made, [read_bytes(os.path.join(d, n)) for n in ("ca.pem", "server.pem")])
            self.assertEqual(0o600, os.stat(os.path.join(d, "server.key")).st_mode & 0o777)

    def test_untrusted_ca_is_refused(self):
        cloud = CloudProcess()
        other = CloudProcess()
        try:
            cloud.context = other.context
            with self.assertRaises(ssl.SSLCertVerificationError):
                cloud.exchange(cloud.ports["api"], "GET", "/files/x")
        finally:
            cloud.stop()
            other.stop()


class Control(CloudTestCase):
    def test_refused_commands_keep_the_connection(self):
        cases = [
            {"cmd": "nothing"},
            {"cmd": "device", "device": {"uuid": "u"}},
            {"cmd": "fault", "api": "a", "kind": "explode"},
            {"cmd": "file", "name": "a/b", "data": ""},
            {"cmd": "file", "name": "x", "data": "***"},
            {"cmd": "get_device", "dev_id": "none"},
            {"cmd": "set", "time_window": -1},
            {"cmd": "set", "clock": "now"},
            {"cmd": "fault", "api": "a", "kind": "drop", "after": -1},
        ]
        for msg in cases:
            with self.subTest(msg=msg):
                answer = self.cloud.ctl(**msg)
                self.assertIs(False, answer["ok"])
                self.assertTrue(answer["error"])
        self.cloud.control_file.write("not json\n")
        self.cloud.control_file.flush()
        self.assertIs(False, json.loads(self.cloud.control_file.readline())["ok"])
        self.assertTrue(self.cloud.ctl(cmd="ping")["ok"])

    def test_clock_sets_reply_time_and_last_fetch_time(self):
        self.cloud.ok(cmd="device", device=dict(DEVICE, timers=[{"id": "a"}], timers_time=1234))
        self.addCleanup(lambda: self.cloud.ok(cmd="set", clock=int(time.time())))
        answer = self.cloud.ok(cmd="set", clock=1797237005)
        self.assertLess(abs(answer["clock"] - 1797237005), 2)
        plain = secret_call(self.cloud, "zubo.device.timer.count", "4.0",
                            '{"devId":"%s","lastFetchTime":"0"}' % DEV_ID).plain(SEC_KEY)
        self.assertEqual({"lastFetchTime": 1234, "count": 1}, plain["result"])
        self.assertLess(abs(plain["t"] - 1797237005), 5)

    def test_endpoints_can_be_set(self):
        self.cloud.ok(cmd="endpoints", endpoints={"mqttsUrl": "mq.local", "httpsPSKUrl": "https://psk.local/d.json"})
        result = self.cloud.call("zubo.device.config.get", "4.1", AUTH_KEY, uuid=UUID,
                                 other='{"token":"AbCd1234","region":"AY"}').plain(AUTH_KEY)["result"]
        self.assertEqual(("mq.local", "https://psk.local/d.json"), (result["mqttsUrl"], result["httpsPSKUrl"]))

    def test_log_since_and_clear(self):
        for _ in range(3):
            secret_call(self.cloud, "zubo.device.token.create", "1.0")
        log = self.cloud.ok(cmd="log")["log"]
        self.assertEqual(3, len(log))
        self.assertEqual(log[1:], self.cloud.ok(cmd="log", since=log[0]["seq"])["log"])
        self.cloud.ok(cmd="log", clear=True)
        self.assertEqual([], self.cloud.ok(cmd="log")["log"])


if __name__ == "__main__":
    unittest.main()

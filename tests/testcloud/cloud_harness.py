"""Runs the test cloud for a test and speaks to it as a device and as the test does:
raw HTTPS exchanges (so faults on the wire show as they are) and the control port."""
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "testcloud")
sys.path.insert(0, TOOL)

import wire  # noqa: E402

AUTH_KEY = "K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k"
SEC_KEY = "0123456789abcdef"
DEVICE = {"uuid": "zb1234567890abcdef", "auth_key": AUTH_KEY, "product_key": "pk12345678901234",
          "tokens": ["AbCd1234"], "dev_id": "6c1234567890abcdefghij", "sec_key": SEC_KEY,
          "local_key": "fedcba9876543210", "schema_id": "000000042"}


class CloudProcess:
    def __init__(self, *args):
        self.dir = tempfile.TemporaryDirectory(prefix="testcloud-test-")
        self.certs = os.path.join(self.dir.name, "certs")
        cmd = ["/usr/bin/python3", os.path.join(TOOL, "testcloud.py"), "--certs", self.certs] + list(args)
        self.stderr = open(os.path.join(self.dir.name, "stderr"), "w+")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.ports, self.ca = {}, None
        watchdog = threading.Timer(60, self.proc.kill)  # a cloud that never starts fails the test
        watchdog.start()
        try:
            while "control" not in self.ports:
                line = self.proc.stdout.readline()
                if not line:
                    self.stderr.seek(0)
                    raise RuntimeError("test cloud did not start: " + self.stderr.read())
                words = line.split()
                if words[0] == "PORT":
                    self.ports[words[1]] = int(words[2])
                elif words[0] == "CA":
                    self.ca = words[1]
        except RuntimeError:
            self.stop()
            raise
        finally:
            watchdog.cancel()
        self.control = socket.create_connection(("127.0.0.1", self.ports["control"]))
        self.control_file = self.control.makefile("rw")
        self.context = ssl.create_default_context(cafile=self.ca)

    def stop(self):
        if getattr(self, "control", None):
            self.control.close()
        self.proc.terminate()
        self.proc.wait(30)
        self.proc.stdout.close()
        self.stderr.close()
        self.dir.cleanup()

    def ctl(self, **msg):
        self.control_file.write(json.dumps(msg) + "\n")
        self.control_file.flush()
        return json.loads(self.control_file.readline())

    def ok(self, **msg):
        answer = self.ctl(**msg)
        if not answer.get("ok"):
            raise AssertionError("control %s: %s" % (msg.get("cmd"), answer))
        return answer

    def log(self):
        return self.ok(cmd="log", clear=True)["log"]

    def exchange(self, port, method, target, body=b"", headers=(), host="localhost"):
        """One request over its own TLS connection; the Response as it came."""
        raw = socket.create_connection(("127.0.0.1", port), timeout=60)
        with self.context.wrap_socket(raw, server_hostname=host) as conn:
            head = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Length: %d\r\n" % (
                method, target, host, len(body))
            head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
            conn.sendall(head.encode("latin-1") + body)
            data = b""
            while True:
                try:
                    part = conn.recv(65536)
                except (ssl.SSLError, ConnectionResetError):
                    break
                if not part:
                    break
                data += part
        return Response(data)

    def call(self, api, version, key, body=None, uuid=None, dev_id=None, other=None, t=None,
             port="api", sign=None, extra=()):
        """An API call as the device makes it: the sorted signed query and the encrypted body."""
        t = int(time.time()) if t is None else t
        pairs = [("a", api), ("et", "1"), ("t", str(t))]
        for name, value in (("v", version), ("uuid", uuid), ("devId", dev_id), ("other", other)) + tuple(extra):
            if value is not None:
                pairs.append((name, value))
        pairs.sort()
        sign = wire.query_sign(pairs, key) if sign is None else sign
        query = "&".join("%s=%s" % p for p in pairs) + "&sign=" + sign
        text = '{"t":%d}' % t if body in (None, "{}") else body[:-1] + ',"t":%d}' % t
        form = wire.encrypt_body(key, text).encode()
        return self.exchange(self.ports[port], "POST", "/d.json?" + query, form,
                             [("Content-Type", "application/x-www-form-urlencoded")])


class Response:
    def __init__(self, data):
        self.raw = data
        self.status, self.headers, self.body, self.complete, self.chunks = 0, {}, b"", False, []
        if b"\r\n\r\n" not in data:
            return
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        if self.headers.get("transfer-encoding") == "chunked":
            while b"\r\n" in rest:
                size_line, rest = rest.split(b"\r\n", 1)
                size = int(size_line, 16)
                if size == 0:
                    self.complete = True
                    break
                self.chunks.append(rest[:size])
                rest = rest[size + 2:]
            self.body = b"".join(self.chunks)
        else:
            self.body = rest
            self.complete = len(rest) == int(self.headers.get("content-length", "-1"))

    def json(self):
        return json.loads(self.body)

    def plain(self, key):
        """The plain reply: opened under key, or as it is when sent with "e": false."""
        outer = self.json()
        if outer.get("e") is False:
            return outer
        return json.loads(wire.open_reply(key, outer))

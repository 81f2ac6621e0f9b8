#!/usr/bin/python3
"""A small HTTP/1.1 server for the tests of the HTTP client, written from the
protocol, with optional TLS. It listens on 127.0.0.1 on a free port and prints
"PORT <n>" once ready.

Routes (files come from --root):
  /files/NAME            the file, one "Range: bytes=A-B" honoured with 206
  /range-ignored/NAME    the file with 200 and no Accept-Ranges, Range ignored
  /range-none/NAME       206 as /files but with "Accept-Ranges: none"
  /range-shifted/NAME    206 whose Content-Range starts one byte later than asked
  /chunked/NAME?sizes=A,B,..[&ext=1]
                         the file in chunks of those sizes (the last repeats);
                         ext adds a chunk extension to every size line
  /close/NAME            the file without Content-Length, ended by closing
  /echo                  200 with the request head and body as received
                         (a chunked request body decoded)
  /status/CODE           that status with the body "status CODE"
  /raw/NAME              the bytes of NAME sent as they are, then close
  /raw-open/NAME         the bytes of NAME sent as they are; the connection stays
  anything else          404 with the body "no route: TARGET"
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import urllib.parse

REASONS = {200: "OK", 201: "Created", 204: "No Content", 206: "Partial Content", 404: "Not Found",
           416: "Range Not Satisfiable", 500: "Internal Server Error"}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            return None, b""
        data += part
    head, rest = data.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        if line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return method, target, version, headers


def read_chunked_body(conn, data):
    """The decoded body of a chunked request whose first bytes are data."""
    body = b""
    while True:
        while b"\r\n" not in data:
            data += conn.recv(65536)
        line, data = data.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        while len(data) < size + 2:
            data += conn.recv(65536)
        if size == 0:
            return body
        body, data = body + data[:size], data[size + 2:]


def response(status, headers, body=b""):
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    lines += ["%s: %s" % item for item in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def parse_range(value, size):
    """(first, last) of a single "bytes=A-B" range within size, or None."""
    if not value or not value.startswith("bytes="):
        return None
    first, _, last = value[6:].partition("-")
    first, last = int(first), int(last) if last else size - 1
    return first, min(last, size - 1)


class Peer:
    def __init__(self, root):
        self.root = root

    def file_bytes(self, name):
        path = os.path.join(self.root, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def ranged(self, conn, method, data, range_value, accept, shift):
        size = len(data)
        wanted = parse_range(range_value, size)
        if wanted is None:
            headers = [("Content-Length", size), ("Accept-Ranges", accept)]
            conn.sendall(response(200, headers, b"" if method == "HEAD" else data))
            return
        first, last = wanted
        if first >= size or first > last:
            conn.sendall(response(416, [("Content-Range", "bytes */%d" % size), ("Content-Length", 0)]))
            return
        part = data[first:last + 1]
        headers = [("Content-Length", len(part)), ("Accept-Ranges", accept),
                   ("Content-Range", "bytes %d-%d/%d" % (first + shift, last + shift, size))]
        conn.sendall(response(206, headers, b"" if method == "HEAD" else part))

    def chunked(self, conn, data, query):
        sizes = [int(s) for s in query.get("sizes", ["1024"])[0].split(",")]
        ext = query.get("ext", ["0"])[0] == "1"
        out = [response(200, [("Transfer-Encoding", "chunked")])]
        pos, i = 0, 0
        while pos < len(data):
            n = min(sizes[min(i, len(sizes) - 1)], len(data) - pos)
            out.append(b"%x%s\r\n" % (n, b";part=%d" % i if ext else b""))
            out.append(data[pos:pos + n] + b"\r\n")
            pos, i = pos + n, i + 1
        out.append(b"0\r\n\r\n")
        conn.sendall(b"".join(out))

    def serve(self, conn):
        head, rest = read_head(conn)
        if head is None:
            return False
        method, target, _, headers = parse_head(head)
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = read_chunked_body(conn, rest)
        else:
            length = int(headers.get("content-length", "0"))
            while len(rest) < length:
                part = conn.recv(65536)
                if not part:
                    return False
                rest += part
            body = rest[:length]
        url = urllib.parse.urlsplit(target)
        parts = url.path.split("/", 2)
        kind, name = parts[1], parts[2] if len(parts) > 2 else ""
        query = urllib.parse.parse_qs(url.query)
        if kind == "echo":
            echoed = head + body
            conn.sendall(response(200, [("Content-Length", len(echoed)), ("Content-Type", "text/plain")],
                                  b"" if method == "HEAD" else echoed))
        elif kind == "status":
            text = b"status " + name.encode()
            conn.sendall(response(int(name), [("Content-Length", len(text))], text))
        elif kind == "raw":
            conn.sendall(self.file_bytes(name))
            return False
        elif kind == "raw-open":
            conn.sendall(self.file_bytes(name))
        elif kind == "close":
            conn.sendall(response(200, [("Connection", "close")], self.file_bytes(name)))
            return False
        elif kind == "chunked":
            self.chunked(conn, self.file_bytes(name), query)
        elif kind == "range-ignored":
            data = self.file_bytes(name)
            conn.sendall(response(200, [("Content-Length", len(data))], data))
        elif kind in ("files", "range-none", "range-shifted"):
            accept = "none" if kind == "range-none" else "bytes"
            self.ranged(conn, method, self.file_bytes(name), headers.get("range"), accept,
                        1 if kind == "range-shifted" else 0)
        else:
            text = b"no route: " + target.encode("latin-1")
            conn.sendall(response(404, [("Content-Length", len(text))], text))
        return headers.get("connection", "").lower() != "close"

    def handle(self, conn, context):
        try:
            if context is not None:
                conn.settimeout(10)
                conn = context.wrap_socket(conn, server_side=True)
            while self.serve(conn):
                pass
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA")
        context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    peer = Peer(args.root)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=peer.handle, args=(conn, context), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

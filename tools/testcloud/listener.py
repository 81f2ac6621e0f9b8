"""HTTPS listeners of the cloud: HTTP/1.1 with keep-alive over TLS, one thread per
connection. POST with an "a" parameter: an API call; GET /files/NAME: a file; PUT: an
object upload to the storage stub.
The transport faults (delay, dropped connection, chunked body, cut) are applied here."""
import socket
import socketserver
import ssl
import sys
import time

from cloud import Answer

REASONS = {200: "OK", 201: "Created", 206: "Partial Content", 403: "Forbidden", 400: "Bad Request", 404: "Not Found", 411: "Length Required",
           413: "Payload Too Large", 416: "Range Not Satisfiable", 500: "Internal Server Error"}
MAX_HEAD = 65536
MAX_BODY = 4 * 1024 * 1024
IDLE_SECONDS = 60


class ConnectionGone(Exception):
    pass


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
                        "ECDHE-ECDSA-AES128-GCM-SHA256")
    context.load_cert_chain(cert, key)
    return context


class Reader:
    """Buffered reads of one connection."""

    def __init__(self, conn):
        self.conn = conn
        self.data = b""

    def _more(self):
        part = self.conn.recv(65536)
        if not part:
            raise ConnectionGone()
        self.data += part

    def until(self, mark, limit):
        while mark not in self.data:
            if len(self.data) > limit:
                raise ValueError("head too long")
            self._more()
        head, self.data = self.data.split(mark, 1)
        return head

    def exactly(self, n):
        while len(self.data) < n:
            self._more()
        out, self.data = self.data[:n], self.data[n:]
        return out

    def chunked(self):
        body = b""
        while True:
            size = int(self.until(b"\r\n", 1024).split(b";")[0].strip(), 16)
            if size == 0:
                self.until(b"\r\n", MAX_HEAD)  # trailer end
                return body
            if len(body) + size > MAX_BODY:
                raise ValueError("body too long")
            body += self.exactly(size)
            self.exactly(2)


def read_request(reader):
    """(method, target, headers, body) of the next request; ConnectionGone at the end."""
    head = reader.until(b"\r\n\r\n", MAX_HEAD).decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise ValueError("bad request line")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise ValueError("bad header line")
        headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = reader.chunked()
    else:
        length = headers.get("content-length", "0")
        if not length.isdigit() or int(length) > MAX_BODY:
            raise ValueError("bad content length")
        body = reader.exactly(int(length))
    return parts[0], parts[1], headers, body


def head_bytes(answer, length, chunked):
    lines = ["HTTP/1.1 %d %s" % (answer.status, REASONS.get(answer.status, "Status"))]
    lines += ["%s: %s" % h for h in answer.headers]
    lines.append("Transfer-Encoding: chunked" if chunked else "Content-Length: %d" % length)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def send(conn, answer):
    """Sends the answer with its transport faults; False when the connection must end."""
    transport = answer.transport
    if "delay" in transport:
        time.sleep(float(transport["delay"]["seconds"]))
    if "drop" in transport:
        return False
    body = answer.body
    chunk = transport.get("chunked", {}).get("chunk")
    if chunk:
        wire_body = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + chunk]), body[i:i + chunk])
                             for i in range(0, len(body), chunk)) + b"0\r\n\r\n"
    else:
        wire_body = body
    if "cut" in transport:
        conn.sendall(head_bytes(answer, len(body), bool(chunk)) + wire_body[:transport["cut"]["bytes"]])
        return False
    conn.sendall(head_bytes(answer, len(body), bool(chunk)))
    rate = transport.get("pace", {}).get("bytes_per_s")
    step = max(1, rate // 20) if rate else len(wire_body) or 1
    for i in range(0, len(wire_body), step):
        conn.sendall(wire_body[i:i + step])
        if rate:
            time.sleep(step / rate)
    return True


def dispatch(cloud, name, method, target, headers, body):
    path, _, query = target.partition("?")
    if method == "POST" and query:
        return cloud.api_call(name, path, query, body)
    if method == "GET" and path.startswith("/files/"):
        return cloud.file_get(name, path[len("/files/"):], headers.get("range"))
    if method == "PUT":
        return cloud.storage_put(name, method, target, headers, body)
    return Answer(404, ("no route: %s %s" % (method, path)).encode("utf-8", "replace"))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        self.request.settimeout(IDLE_SECONDS)
        try:
            context = server.context() if callable(server.context) else server.context
            conn = context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        reader = Reader(conn)
        try:
            while True:
                try:
                    method, target, headers, body = read_request(reader)
                except ValueError as err:
                    send(conn, Answer(400, str(err).encode()))
                    break
                answer = dispatch(server.cloud, server.name, method, target, headers, body)
                if not send(conn, answer) or headers.get("connection", "").lower() == "close":
                    break
        except (ConnectionGone, OSError, ssl.SSLError):
            pass
        except Exception as err:  # a route's fault must not take the listener down
            print("testcloud: %s: %r" % (server.name, err), file=sys.stderr)
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


class Listener(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, host, port, context, cloud):
        """context: an SSLContext, or a function giving the one for each new connection."""
        self.name = name
        self.context = context
        self.cloud = cloud
        super().__init__((host, port), Handler)

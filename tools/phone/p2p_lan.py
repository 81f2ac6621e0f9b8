"""Signalling of a phone's P2P session over the device's LAN channel: tools/p2pcall
(--lan H:P) writes its signalling texts as lines to a local link; the texts of the
LAN path go to the device as IPC frames (type 32) of a LAN control session, and
the texts of the device's IPC frames go back to p2pcall as lines. Texts of other
paths are dropped here (with --broker, p2pcall sends those itself)."""
import json
import select
import socket
import threading

IPC_FRAME = 32


def path_of(line):
    try:
        return json.loads(line)["header"].get("path", "mqtt")
    except (ValueError, KeyError, TypeError, AttributeError):
        return None


class LanSignalling:
    """Relays between p2pcall's line link (address: "127.0.0.1:PORT") and a
    connected phone.Session (its connection "a") until either side closes."""

    def __init__(self, session):
        self.session = session
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.to_device = self.from_device = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.listener.close()
        lan = self.session.conns["a"]
        lines = b""
        while True:
            ready, _, _ = select.select([conn, lan], [], [])
            if conn in ready:
                data = conn.recv(65536)
                if not data:
                    break
                lines += data
                while b"\n" in lines:
                    line, lines = lines.split(b"\n", 1)
                    if path_of(line) == "lan":
                        lan.sendall(self.session.build({"type": IPC_FRAME, "text": line.decode()}))
                        self.to_device += 1
            if lan in ready:
                data = lan.recv(65536)
                if not data:
                    break
                self.session.bufs["a"] += data
                while True:
                    frame = self.session.recv_frame("a", 0)
                    if frame.get("ok") is False:
                        break
                    text = self.session.describe(frame).get("text")
                    if frame.get("type") == IPC_FRAME and text:
                        conn.sendall(text.encode() + b"\n")
                        self.from_device += 1
        conn.close()
        lan.close()


def start(session, host_port):
    """Connects the LAN session and starts the relay: (LanSignalling, None) or (None, why)."""
    r = session.handle({"op": "connect"})
    if not r.get("ok"):
        return None, "LAN channel %s: %s" % (host_port, r.get("error"))
    session.use_local = True
    return LanSignalling(session), None

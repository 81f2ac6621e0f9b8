#!/usr/bin/python3
"""The test cloud: the device cloud's signed HTTPS API, its region bootstrap and file
downloads, with a device registry, faults and a request log set and read over a
JSON-lines control port. See README.md beside this file."""
import argparse
import json
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certs  # noqa: E402
import cloud as cloud_mod  # noqa: E402
import control  # noqa: E402
import listener  # noqa: E402
import routes  # noqa: E402
import storage  # noqa: E402

DEFAULT_LISTENERS = ("api", "AY", "AZ", "EU", "UE", "WE", "storage")


def listen_spec(text):
    name, sep, port = text.partition("=")
    if not sep or not name or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError("expected NAME=PORT, got %r" % text)
    return name, int(port)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Test cloud: signed HTTPS API, region bootstrap and files.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on and to hand out (127.0.0.1)")
    p.add_argument("--listen", action="append", type=listen_spec, metavar="NAME=PORT",
                   help="an HTTPS listener; port 0 takes a free one; the one named storage is the storage "
                   "stub. Default: api, AY, AZ, EU, UE, WE, storage on free ports")
    p.add_argument("--control", type=int, default=0, metavar="PORT", help="control port (default: a free one)")
    p.add_argument("--certs", metavar="DIR", help="folder of ca.pem, server.pem, server.key; made when missing "
                   "(default: a new temporary folder)")
    p.add_argument("--make-ca", action="store_true", help="only make the certificates in --certs and exit")
    p.add_argument("--valid-days", type=int, default=30, metavar="DAYS",
                   help="validity of certificates made in --certs (30)")
    p.add_argument("--registry", metavar="FILE", help='devices to load: {"devices": [...]}')
    p.add_argument("--files", metavar="DIR", help="folder of the files served under /files/")
    p.add_argument("--storage-domain", default="storage.test", metavar="DOMAIN",
                   help="the storage stub's host names are DOMAIN and its subdomains (storage.test)")
    p.add_argument("--time-window", type=int, default=0, metavar="SECONDS",
                   help="refuse requests whose t is further from the clock (default 0: only logged)")
    args = p.parse_args(argv)
    if args.make_ca and not args.certs:
        p.error("--make-ca needs --certs")
    return args


def main(argv):
    args = parse_args(argv)
    cert_dir = args.certs or tempfile.mkdtemp(prefix="testcloud-")
    ca, cert, key = certs.make(cert_dir, days=args.valid_days)
    if args.make_ca:
        print("CA %s" % ca, flush=True)
        return 0
    routes.load()
    cloud = cloud_mod.Cloud(files_dir=args.files, time_window=args.time_window, host=args.host)
    with open(ca, "rb") as f:
        cloud.ca_pem = f.read()
    if args.registry:
        with open(args.registry, encoding="utf-8") as f:
            cloud.registry.load(json.load(f))
    cloud.storage = storage.Storage(cert_dir, args.storage_domain)
    context = listener.tls_context(cert, key)
    servers = []
    for name, port in args.listen or [(n, 0) for n in DEFAULT_LISTENERS]:
        server = listener.Listener(name, args.host, port,
                                   (lambda: cloud.storage.context) if name == "storage" else context, cloud)
        cloud.ports[name] = server.server_address[1]
        servers.append(server)
    ctl = control.ControlServer("127.0.0.1", args.control, cloud)
    lines = ["CA %s" % ca] + ["PORT %s %d" % (n, p) for n, p in cloud.ports.items()]
    lines.append("PORT control %d" % ctl.server_address[1])
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()
    for server in servers:
        threading.Thread(target=server.serve_forever, name="listen-" + server.name, daemon=True).start()
    ctl.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Lossy link between two network namespaces, joined by a TUN device in each.

Every IP packet (TCP, UDP, anything) that one namespace sends into its device is
carried to the other one after a seeded choice of loss, duplication, reordering,
a rate limit with a bounded queue, and a delay with jitter. The first namespace's
device gets 10.77.0.1/24, the second's 10.77.0.2/24; both are named "lemu0".

    linkemu.py --ns A --ns B [--delay MS] [--jitter MS] [--loss P] [--dup P]
               [--reorder P] [--rate MBIT] [--queue N] [--seed N]

A namespace is a name of `ip netns` or a path such as /proc/PID/ns/net. P are
percentages. Prints "ready" once both devices are up; on SIGINT or SIGTERM it
prints, per direction, the packets it carried, lost, dropped at the queue,
duplicated and reordered, and the delay it applied.
"""
import argparse
import ctypes
import fcntl
import heapq
import os
import random
import select
import signal
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
DEVICE = "lemu0"
ADDRESSES = ("10.77.0.1", "10.77.0.2")

libc = ctypes.CDLL(None, use_errno=True)


def ns_path(ns):
    return ns if "/" in ns else "/run/netns/" + ns


def setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns %s: %s" % (path, os.strerror(err)))
    finally:
        os.close(fd)


def open_tun(ns, address):
    """Creates the device inside ns, addresses it and brings it up; its descriptor."""
    setns(ns_path(ns))
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", DEVICE.encode(), IFF_TUN | IFF_NO_PI))
    # Children inherit the namespace this thread is in.
    subprocess.run(["ip", "addr", "add", address + "/24", "dev", DEVICE], check=True)
    subprocess.run(["ip", "link", "set", DEVICE, "up", "mtu", "1500"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return fd


class Direction:
    """One way of the link with its own random stream and its statistics."""

    def __init__(self, name, args, seed):
        self.name = name
        self.args = args
        self.rng = random.Random(seed)
        self.tx_free = 0.0          # time the rate limiter is free again
        self.in_queue = []          # times at which queued packets finish serialisation
        self.last_delivery = 0.0    # keeps order unless a packet is chosen to reorder
        self.packets = self.lost = self.queue_drops = self.dups = self.reordered = 0
        self.delivered = 0
        self.delay_sum = 0.0
        self.delay_min = None
        self.delay_max = 0.0

    def chance(self, percent):
        return percent > 0 and self.rng.random() * 100.0 < percent

    def schedule(self, now, size):
        """Delivery times of one arriving packet (empty when it is lost)."""
        a = self.args
        self.packets += 1
        if self.chance(a.loss):
            self.lost += 1
            return []
        self.in_queue = [t for t in self.in_queue if t > now]
        if a.queue > 0 and len(self.in_queue) >= a.queue:
            self.queue_drops += 1
            return []
        start = max(now, self.tx_free)
        done = start + (size * 8.0 / (a.rate * 1e6) if a.rate > 0 else 0.0)
        self.tx_free = done
        self.in_queue.append(done)
        jitter = self.rng.uniform(-a.jitter, a.jitter) if a.jitter > 0 else 0.0
        at = done + max(0.0, a.delay + jitter) / 1000.0
        if self.chance(a.reorder):
            # Held back long enough for the packets behind it to overtake it.
            self.reordered += 1
            at += max(2.0 * a.jitter, 5.0) / 1000.0
        else:
            at = max(at, self.last_delivery)
            self.last_delivery = at
        times = [at]
        if self.chance(a.dup):
            self.dups += 1
            times.append(at)
        for t in times:
            d = (t - now) * 1000.0
            self.delivered += 1
            self.delay_sum += d
            self.delay_min = d if self.delay_min is None else min(self.delay_min, d)
            self.delay_max = max(self.delay_max, d)
        return times

    def report(self):
        mean = self.delay_sum / self.delivered if self.delivered else 0.0
        loss = 100.0 * self.lost / self.packets if self.packets else 0.0
        return ("%s: packets %d lost %d (%.2f %%) queue-dropped %d duplicated %d reordered %d "
                "delay ms mean %.1f min %.1f max %.1f" %
                (self.name, self.packets, self.lost, loss, self.queue_drops, self.dups, self.reordered,
                 mean, self.delay_min or 0.0, self.delay_max))


def main():
    p = argparse.ArgumentParser(description="Lossy link between two network namespaces")
    p.add_argument("--ns", action="append", required=True, help="namespace name or path (twice)")
    p.add_argument("--delay", type=float, default=0.0, help="one-way delay in ms")
    p.add_argument("--jitter", type=float, default=0.0, help="uniform jitter +- ms")
    p.add_argument("--loss", type=float, default=0.0, help="loss in percent")
    p.add_argument("--dup", type=float, default=0.0, help="duplication in percent")
    p.add_argument("--reorder", type=float, default=0.0, help="reordering in percent")
    p.add_argument("--rate", type=float, default=0.0, help="rate in Mbit/s (0: unlimited)")
    p.add_argument("--queue", type=int, default=1000, help="packets waiting for the rate limit")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    if len(args.ns) != 2:
        p.error("give --ns twice")
    for name in ("delay", "jitter", "loss", "dup", "reorder", "rate"):
        if getattr(args, name) < 0:
            p.error("--%s must not be negative" % name)

    home = "/proc/self/ns/net"
    home_fd = os.open(home, os.O_RDONLY)
    fds = []
    try:
        for ns, addr in zip(args.ns, ADDRESSES):
            fds.append(open_tun(ns, addr))
    finally:
        libc.setns(home_fd, CLONE_NEWNET)
        os.close(home_fd)

    ways = {fds[0]: (Direction("%s->%s" % (args.ns[0], args.ns[1]), args, args.seed * 2 + 1), fds[1]),
            fds[1]: (Direction("%s->%s" % (args.ns[1], args.ns[0]), args, args.seed * 2 + 2), fds[0])}
    pending = []  # (time, order, out fd, packet)
    order = 0
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    print("ready %s=%s %s=%s" % (args.ns[0], ADDRESSES[0], args.ns[1], ADDRESSES[1]), flush=True)

    while not stop:
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, out, pkt = heapq.heappop(pending)
            try:
                os.write(out, pkt)
            except OSError:
                pass  # device gone or full: the packet is lost like on a wire
        timeout = max(0.0, pending[0][0] - now) if pending else 0.2
        try:
            ready, _, _ = select.select(list(ways), [], [], timeout)
        except InterruptedError:
            continue
        now = time.monotonic()
        for fd in ready:
            way, out = ways[fd]
            for _ in range(64):
                try:
                    pkt = os.read(fd, 65536)
                except BlockingIOError:
                    break
                for t in way.schedule(now, len(pkt)):
                    heapq.heappush(pending, (t, order, out, pkt))
                    order += 1
    for way, _ in ways.values():
        print(way.report(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

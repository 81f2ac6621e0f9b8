#!/usr/bin/python3
"""The remote ICE agent of the interop tests: aioice driven by the lines of icecli.

  aioice_peer.py --role controlling|controlled [--stun HOST:PORT]
                 [--turn HOST:PORT --turn-user U --turn-pass P]
                 [--tie-breaker N] [--echo | --send N --size B]

Prints "ufrag U", "pwd P", its candidate lines ("a=candidate:..."), an empty line
when gathering is done, "state 1" with an "info local=... remote=..." line once
connected (with its final role), and "state -1" when connecting fails or consent is lost. Reads the
other side's "ufrag", "pwd" and candidate lines on stdin; an empty line ends its
candidates. --echo sends every datagram back; --send sends N datagrams of 1 to B
bytes (16 in flight; the first is repeated every 0.5 s until its echo comes, as the
other side may still be finishing its checks), checks each echo and prints
"data N ok", "data mismatch at I" or "data lost at I".
"""

import argparse
import asyncio
import logging
import sys

import aioice

WINDOW = 16
STALL_S = 5.0
REPEAT_FIRST_S = 0.5


def payload(i, size_max):
    """Datagram i of a --send run; the same bytes as icecli's."""
    n = 1 + i * 389 % size_max
    return bytes((i * 7 + k * 13) % 251 + 2 for k in range(n))


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def host_port(text):
    host, _, port = text.rpartition(":")
    return (host, int(port))


class Peer:
    def __init__(self, args):
        turn = host_port(args.turn) if args.turn else None
        self.conn = aioice.Connection(
            ice_controlling=args.role == "controlling",
            stun_server=host_port(args.stun) if args.stun else None,
            turn_server=turn,
            turn_username=args.turn_user,
            turn_password=args.turn_pass,
            use_ipv6=False,
        )
        if args.tie_breaker is not None:
            self.conn._tie_breaker = args.tie_breaker
        self.args = args
        self.connecting = None

    async def read_lines(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            raw = await reader.readline()
            if not raw:
                return
            line = raw.decode().rstrip("\r\n")
            if line.startswith("ufrag "):
                self.conn.remote_username = line[6:]
            elif line.startswith("pwd "):
                self.conn.remote_password = line[4:]
            elif line.startswith("a=candidate:"):
                await self.conn.add_remote_candidate(aioice.Candidate.from_sdp(line[len("a=candidate:"):]))
            elif line == "":
                await self.conn.add_remote_candidate(None)
            if (self.connecting is None and self.conn.remote_username is not None
                    and self.conn.remote_password is not None):
                self.connecting = asyncio.ensure_future(self.connect())

    async def connect(self):
        try:
            await self.conn.connect()
        except ConnectionError:
            say("state -1")
            return
        pair = self.conn._nominated[1]
        say("state 1")
        role = "controlling" if self.conn.ice_controlling else "controlled"
        say("info local=%s:%d remote=%s:%d role=%s" % (pair.local_addr + pair.remote_addr + (role,)))
        asyncio.ensure_future(self.watch_close())
        if self.args.echo:
            await self.echo()
        elif self.args.send:
            await self.send()

    async def watch_close(self):
        # Lost consent drops the nominated pair at once; closing the sockets may
        # then wait on a TURN server that is gone.
        while self.conn._nominated:
            await asyncio.sleep(0.1)
        say("state -1")

    async def echo(self):
        try:
            while True:
                await self.conn.send(await self.conn.recv())
        except ConnectionError:
            pass

    async def send(self):
        count, size_max = self.args.send, self.args.size
        first = payload(0, size_max)
        sent = echoed = 0
        try:
            for _ in range(int(STALL_S / REPEAT_FIRST_S)):
                await self.conn.send(first)
                try:
                    if await asyncio.wait_for(self.conn.recv(), REPEAT_FIRST_S) == first:
                        sent = echoed = 1
                        break
                except asyncio.TimeoutError:
                    pass
            if echoed == 0:
                say("data lost at 0")
                return
            while echoed < count:
                while sent < count and sent - echoed < WINDOW:
                    await self.conn.send(payload(sent, size_max))
                    sent += 1
                try:
                    data = await asyncio.wait_for(self.conn.recv(), STALL_S)
                except asyncio.TimeoutError:
                    say("data lost at %d" % echoed)
                    return
                if data == first:
                    continue  # a repeat of the first
                if data != payload(echoed, size_max):
                    say("data mismatch at %d" % echoed)
                    return
                echoed += 1
            say("data %d ok" % echoed)
        except ConnectionError:
            say("data lost at %d" % echoed)

    async def run(self):
        say("ufrag %s" % self.conn.local_username)
        say("pwd %s" % self.conn.local_password)
        await self.conn.gather_candidates()
        for c in self.conn.local_candidates:
            say("a=candidate:" + c.to_sdp())
        say("")
        await self.read_lines()
        await asyncio.Event().wait()  # run on until killed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--role", choices=["controlling", "controlled"], required=True)
    p.add_argument("--stun")
    p.add_argument("--turn")
    p.add_argument("--turn-user")
    p.add_argument("--turn-pass")
    p.add_argument("--tie-breaker", type=int)
    group = p.add_mutually_exclusive_group()
    group.add_argument("--echo", action="store_true")
    group.add_argument("--send", type=int)
    p.add_argument("--size", type=int, default=1400)
    args = p.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s")  # to stderr
    try:
        asyncio.run(Peer(args).run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

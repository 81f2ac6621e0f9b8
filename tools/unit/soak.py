#!/usr/bin/python3
"""`make soak`: the whole unit (unit.py) in scripted use for a long time - door rings
answered and hung up by the indoor station, phone live views with audio, talk-back -
one action every few seconds, while the program's memory (VmRSS), open descriptors
and threads are sampled. At the end it prints, per measure, whether it stayed flat
after the warm-up.

    soak.py [--build DIR] [--seconds 3600] [--interval 5] [--warmup 0.2] [--board DIR]

A measure is flat when the mean of the last quarter of the samples after the warm-up
exceeds the mean of the first quarter by no more than its tolerance (memory 10 % and
2 MiB, descriptors 8, threads 4). Exit status 0 when every measure is flat.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from unit import PhoneSession, Unit, UnitError

# measure: (relative tolerance, absolute tolerance)
TOLERANCE = {"rss_kib": (0.10, 2048), "fds": (0.0, 8), "threads": (0.0, 4)}


def sample(pid):
    """The program's resident memory (KiB), open descriptors and threads."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return {"rss_kib": int(status["VmRSS"].split()[0]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "threads": int(status["Threads"])}


def flat(values, warmup, relative, absolute):
    """(flat?, early mean, late mean) of one measure's samples after the warm-up
    fraction: late quarter against early quarter."""
    rest = values[int(len(values) * warmup):]
    if len(rest) < 4:
        return False, None, None
    quarter = len(rest) // 4
    early = sum(rest[:quarter]) / quarter
    late = sum(rest[-quarter:]) / quarter
    return late - early <= max(early * relative, absolute), early, late


def ring(unit):
    unit.station_send("timeout 30000")
    unit.station_send("expect 02 10 10 ?? ?? ?? ?? ?? ?? ?? ?? 03")
    unit.station_send("takeup 0")
    unit.board("press", "1", "300", timeout=30)
    unit.station_send("takeoff")


def view(unit, seconds=3, talk=False):
    phone = PhoneSession(unit.p2p_argv("session"))
    try:
        if phone.start_live() is None:
            phone.request({"op": "media", "seconds": seconds}, seconds + 30)
            if talk:
                phone.request({"op": "talk", "req": 503, "hex": "d5" * 1600}, 30)
    finally:
        phone.close()


ACTIONS = (("ring", ring), ("view", view), ("talk", lambda u: view(u, 2, talk=True)))


def soak(unit, seconds, interval, log):
    """Runs the actions in turn and samples after each; the samples."""
    samples = []
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        name, action = ACTIONS[n % len(ACTIONS)]
        started = time.monotonic()
        try:
            action(unit)
        except (OSError, UnitError) as e:
            log("%s failed: %s" % (name, e))
        samples.append(sample(unit.program_pid))
        n += 1
        time.sleep(max(0.0, interval - (time.monotonic() - started)))
    return samples


def report(samples, warmup):
    ok = True
    for measure, (relative, absolute) in TOLERANCE.items():
        is_flat, early, late = flat([s[measure] for s in samples], warmup, relative, absolute)
        ok = ok and is_flat
        if early is None:
            print("%-8s too few samples (%d)" % (measure, len(samples)))
        else:
            print("%-8s %s: %.0f after warm-up, %.0f at the end" % (
                measure, "flat" if is_flat else "GROWS", early, late))
    return ok


def main():
    p = argparse.ArgumentParser(description="The unit in scripted use; whether memory, descriptors and threads "
                                "stay flat.")
    p.add_argument("--build", default="build/release")
    p.add_argument("--board", default="", help="board root (default: a new temporary one)")
    p.add_argument("--seconds", type=float, default=3600)
    p.add_argument("--interval", type=float, default=5)
    p.add_argument("--warmup", type=float, default=0.2, help="fraction of the samples left out first")
    args = p.parse_args()
    folder = "" if args.board else tempfile.mkdtemp(prefix="zubo_soak_")
    unit = Unit(args.build, args.board or os.path.join(folder, "board"), fresh=not args.board,
                log=lambda text: print(text, flush=True))
    try:
        unit.start()
        if not unit.provision() or not unit.wait_online():
            raise UnitError("the unit did not come online; see %s" % unit.unit_log)
        print("soak: %.0f s, one action every %.0f s" % (args.seconds, args.interval), flush=True)
        samples = soak(unit, args.seconds, args.interval, lambda text: print(text, flush=True))
        print("%d samples" % len(samples))
        return 0 if report(samples, args.warmup) else 1
    except UnitError as e:
        print("soak: %s" % e, file=sys.stderr)
        return 2
    finally:
        unit.stop()
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

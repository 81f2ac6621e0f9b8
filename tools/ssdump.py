#!/usr/bin/python3
"""Checks and dumps an SD card recorded by the camera's stream storage.

    ssdump.py CARD                           check the layout, list the events
    ssdump.py CARD --event START --out DIR   also write that event's video as
                                             DIR/START.h264 (Annex B) and its
                                             audio as DIR/START.pcm

CARD is the card's mount point (the recording root is CARD/DCIM). The layout:
DCIM/YYYY/MM/DD/SSSSSSSSSS_DDDD/ with a ".info" JSON object (version, eventType,
codec) and slices NNNN.media, each a run of records: a 24-byte little-endian
header (u32 type, u32 size, u64 timestamp ms, u64 pts us) and size bytes.
Frame types: 0 P, 1 I, 3 audio. Every slice but the first starts with an I frame
at the second its number says. Exit status 1 when the layout is broken.
"""
import argparse
import json
import os
import re
import struct
import sys

HEADER = struct.Struct("<IIQQ")
TYPE_P, TYPE_I, TYPE_AUDIO = 0, 1, 3
EVENT_RE = re.compile(r"^(\d{10})_(\d{4})$")
SLICE_RE = re.compile(r"^(\d{4})\.media$")


def read_records(path):
    """The records of a slice and the count of bytes left over after them."""
    with open(path, "rb") as f:
        data = f.read()
    records, at = [], 0
    while at + HEADER.size <= len(data):
        ftype, size, ts, pts = HEADER.unpack_from(data, at)
        if at + HEADER.size + size > len(data):
            break
        records.append((ftype, ts, pts, data[at + HEADER.size:at + HEADER.size + size]))
        at += HEADER.size + size
    return records, len(data) - at


def check_event(path, name, errors):
    """One event: its ".info" and slices; returns (start, duration, slices)."""
    m = EVENT_RE.match(name)
    start, duration = int(m.group(1)), int(m.group(2))
    info_path = os.path.join(path, ".info")
    try:
        with open(info_path, "rb") as f:
            info = json.loads(f.read().decode())
        for key in ("version", "eventType", "codec"):
            if not isinstance(info.get(key), int):
                errors.append("%s: member %s missing" % (info_path, key))
    except (OSError, ValueError) as e:
        errors.append("%s: %s" % (info_path, e))
    slices = []
    for entry in sorted(os.listdir(path)):
        if entry == ".info":
            continue
        sm = SLICE_RE.match(entry)
        if not sm:
            errors.append("%s: unexpected entry %s" % (path, entry))
            continue
        number = int(sm.group(1))
        records, left = read_records(os.path.join(path, entry))
        if left:
            errors.append("%s/%s: %d bytes after the last record" % (path, entry, left))
        for ftype, _, _, _ in records:
            if ftype not in (TYPE_P, TYPE_I, TYPE_AUDIO):
                errors.append("%s/%s: frame type %d" % (path, entry, ftype))
                break
        if number > 0:
            video = [r for r in records if r[0] != TYPE_AUDIO]
            if not video or video[0][0] != TYPE_I or records[0][0] != TYPE_I:
                errors.append("%s/%s: does not start with an I frame" % (path, entry))
            elif records[0][1] // 1000 != start + number:
                errors.append("%s/%s: first I frame at second %d" % (path, entry, records[0][1] // 1000 - start))
        if duration and number > duration:
            errors.append("%s/%s: slice beyond the duration %d" % (path, entry, duration))
        slices.append((number, records))
    return start, duration, slices


def walk(root, errors):
    """Every event below the recording root: (day, name, path)."""
    events = []
    for year in sorted(os.listdir(root)):
        ypath = os.path.join(root, year)
        if not (re.match(r"^\d{4}$", year) and os.path.isdir(ypath)):
            errors.append("%s: not a year folder" % ypath)
            continue
        for month in sorted(os.listdir(ypath)):
            mpath = os.path.join(ypath, month)
            if not (re.match(r"^\d{2}$", month) and 1 <= int(month) <= 12 and os.path.isdir(mpath)):
                errors.append("%s: not a month folder" % mpath)
                continue
            for day in sorted(os.listdir(mpath)):
                dpath = os.path.join(mpath, day)
                if not (re.match(r"^\d{2}$", day) and 1 <= int(day) <= 31 and os.path.isdir(dpath)):
                    errors.append("%s: not a day folder" % dpath)
                    continue
                for name in sorted(os.listdir(dpath)):
                    epath = os.path.join(dpath, name)
                    if not (EVENT_RE.match(name) and os.path.isdir(epath)):
                        errors.append("%s: not an event folder" % epath)
                        continue
                    events.append(("%s/%s/%s" % (year, month, day), name, epath))
    return events


def main():
    parser = argparse.ArgumentParser(description="Check and dump a stream-storage SD card.")
    parser.add_argument("card")
    parser.add_argument("--event", type=int, help="start second of the event to write out")
    parser.add_argument("--out", help="folder for the event's .h264 and .pcm")
    args = parser.parse_args()
    if (args.event is None) != (args.out is None):
        parser.error("--event and --out go together")
    root = os.path.join(args.card, "DCIM")
    if not os.path.isdir(root):
        print("no recording root %s" % root, file=sys.stderr)
        return 1
    errors = []
    found = None
    for day, name, path in walk(root, errors):
        start, duration, slices = check_event(path, name, errors)
        count = sum(len(records) for _, records in slices)
        print("%s %s slices=%d records=%d" % (day, name, len(slices), count))
        if start == args.event:
            found = slices
    for e in errors:
        print("error: " + e, file=sys.stderr)
    if args.event is not None:
        if found is None:
            print("no event %d" % args.event, file=sys.stderr)
            return 1
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "%d.h264" % args.event), "wb") as video, \
                open(os.path.join(args.out, "%d.pcm" % args.event), "wb") as audio:
            for _, records in sorted(found, key=lambda s: s[0]):
                for ftype, _, _, data in records:
                    (audio if ftype == TYPE_AUDIO else video).write(data)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A WebRTC peer that offers to the device and applies its answer.

  webrtc_peer.py chromium|aiortc DIR [--audio DIR] [--video DIR] [--data] [--timeout S]

Writes DIR/offer.sdp, waits for DIR/answer.sdp, applies it and writes DIR/result.json:
{"ok": true, "transceivers": [{"mid", "kind", "codecs": [{"mimeType", "payloadType",
"clockRate", "sdpFmtpLine"}]}]} or {"ok": false, "error": text}. Chromium runs headless
(selenium, the page index.html beside this script); aiortc runs in this process.
"""
import argparse
import asyncio
import json
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def write_atomic(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def wait_answer(folder, timeout):
    path = os.path.join(folder, "answer.sdp")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path) as f:
                return f.read()
        time.sleep(0.02)
    raise TimeoutError("no answer")


def start_chromium(extra_args=()):
    """Headless Chromium with the page index.html loaded; the caller quits it."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream") + tuple(extra_args):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=opts)
    driver.get("file://" + os.path.join(HERE, "index.html"))
    return driver


class PageError(RuntimeError):
    pass


def page_call(driver, function, arg):
    """Awaits the page's async function(arg); PageError when it rejects."""
    call = ("const done = arguments[arguments.length - 1];"
            "Promise.resolve(%s(arguments[0])).then((v) => done({value: v}), (e) => done({error: String(e)}));")
    got = driver.execute_async_script(call % function, arg)
    if "error" in got:
        raise PageError("%s: %s" % (function, got["error"]))
    return got.get("value")


def run_chromium(args):
    driver = start_chromium()
    try:
        driver.set_script_timeout(args.timeout)
        try:
            offer = page_call(driver, "makeOffer", {"audio": args.audio, "video": args.video, "data": args.data})
            write_atomic(os.path.join(args.dir, "offer.sdp"), offer)
            answer = wait_answer(args.dir, args.timeout)
            got = page_call(driver, "acceptAnswer", answer)
        except PageError as e:
            return {"ok": False, "error": str(e).split(": ", 1)[1]}
        return {"ok": True, "transceivers": got}
    finally:
        driver.quit()


async def run_aiortc_async(args):
    from aiortc import RTCPeerConnection, RTCSessionDescription

    pc = RTCPeerConnection()
    try:
        if args.audio:
            pc.addTransceiver("audio", direction=args.audio)
        if args.video:
            pc.addTransceiver("video", direction=args.video)
        if args.data:
            pc.createDataChannel("data")
        await pc.setLocalDescription(await pc.createOffer())
        write_atomic(os.path.join(args.dir, "offer.sdp"), pc.localDescription.sdp)
        answer = await asyncio.get_running_loop().run_in_executor(None, wait_answer, args.dir, args.timeout)
        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        except Exception as e:  # the peer's refusal is the result
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        out = []
        for t in pc.getTransceivers():
            codecs = [{"mimeType": c.mimeType, "payloadType": c.payloadType, "clockRate": c.clockRate,
                       "sdpFmtpLine": ";".join("%s=%s" % kv for kv in (c.parameters or {}).items())}
                      for c in t._codecs]
            out.append({"mid": t.mid, "kind": t.kind, "codecs": codecs})
        return {"ok": True, "transceivers": out}
    finally:
        await pc.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("peer", choices=["chromium", "aiortc"])
    p.add_argument("dir")
    p.add_argument("--audio", default="sendrecv")
    p.add_argument("--video", default="recvonly")
    p.add_argument("--data", action="store_true")
    p.add_argument("--timeout", type=float, default=60)
    args = p.parse_args()
    try:
        if args.peer == "chromium":
            result = run_chromium(args)
        else:
            result = asyncio.run(run_aiortc_async(args))
    except Exception as e:
        result = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
    write_atomic(os.path.join(args.dir, "result.json"), json.dumps(result))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Drives the viewer page (index.html) in headless Chromium, one call per input line.

  pageview.py [--mic WAV] [--url URL]

Prints "READY" once the page is loaded, then answers each input line, a JSON object
{"fn": NAME, "arg": VALUE}, with one line: {"value": ...} or {"error": text}. NAME is
one of the page's functions (viewerConnect, viewerStart, viewerSummary, viewerControl,
viewerClose, ...), awaited with the one argument, "screenshot" with a PNG path as
the argument, or what a person does and sees, with an element's id as the argument:
"click" (clicks it), "text" (the text it shows), "rect" (where it is: x, y, width,
height in pixels). Ends at the end of its input. --mic plays the WAV as the page's
microphone (the fake device and its permission prompt are always on). --url loads
the page from that address, as a browser does, instead of the file beside this script.
"""
import argparse
import json
import sys

from selenium.webdriver.common.by import By

from webrtc_peer import PageError, page_call, start_chromium


def click(driver, element_id):
    driver.find_element(By.ID, element_id).click()
    return True


# What a person does and sees, beside the page's own functions.
PERSON = {"screenshot": lambda driver, path: driver.save_screenshot(path),
          "click": click,
          "text": lambda driver, element_id: driver.find_element(By.ID, element_id).text,
          "rect": lambda driver, element_id: driver.find_element(By.ID, element_id).rect}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mic", default="")
    p.add_argument("--timeout", type=float, default=60, help="longest call in seconds")
    p.add_argument("--url", help="the page's address (default: index.html beside this script)")
    args = p.parse_args()
    extra = ["--use-file-for-fake-audio-capture=" + args.mic] if args.mic else []
    # Host candidates as addresses, never mDNS names.
    extra.append("--disable-features=WebRtcHideLocalIpsWithMdns")
    # The page's sound plays without a person's click first (viewerSound listens to it).
    extra.append("--autoplay-policy=no-user-gesture-required")
    driver = start_chromium(extra, args.url)
    try:
        if driver.execute_script("return typeof viewerConnect") != "function":
            print("the page did not load from %s" % driver.current_url, file=sys.stderr)
            return 1
        driver.set_script_timeout(args.timeout)
        driver.set_window_size(1400, 900)
        print("READY", flush=True)
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                req = json.loads(line)
                if req["fn"] in PERSON:
                    out = {"value": PERSON[req["fn"]](driver, req["arg"])}
                else:
                    out = {"value": page_call(driver, req["fn"], req.get("arg"))}
            except (PageError, ValueError, KeyError) as e:
                out = {"error": str(e)}
            except Exception as e:  # the driver's own failures go back to the caller too
                out = {"error": "%s: %s" % (type(e).__name__, e)}
            print(json.dumps(out), flush=True)
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())

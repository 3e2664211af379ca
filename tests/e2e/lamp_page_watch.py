#!/usr/bin/env python3
"""Watches the software lamp's page in headless Chromium and writes each change of what it
shows to a file, one line per change: "<light>|<no-signal 0/1>|<big word>|<small line>".

usage: lamp_page_watch.py URL CHANGES_FILE [SECONDS]
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

# What changes every second (the "last heard" age) is left out of the line.
SHOWN = ("document.body && document.body.dataset.link === 'open' ? "
         "[document.body.dataset.light, document.body.dataset.nosignal, "
         "document.getElementById('word').textContent].join('|') : ''")


def main():
    url, changes = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 600
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    started = time.monotonic()
    with cdp.Browser() as browser:
        session = browser.open(url)
        last = None
        while not stop and time.monotonic() - started < seconds:
            try:
                shown = browser.evaluate(session, SHOWN) or ""
            except cdp.BrowserError:
                shown = ""
            if shown and shown != last:
                last = shown
                with open(changes, "a") as f:
                    f.write(shown + "\n")
                print("page %8.3f s  %s" % (time.monotonic() - started, shown), flush=True)
            time.sleep(0.02)


if __name__ == "__main__":
    main()

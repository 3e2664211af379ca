#!/usr/bin/env python3
"""Latency of the software lamp's page: from a state datagram leaving the plug-in's side
(this script) to the page's event handler in headless Chromium, over N state changes, with 1
and with 50 viewers connected (one Chromium page, measured, plus raw event-stream readers
that take every event, as other screens in the studio would).

usage: bash scripts/isolated python3 bench/lamp_latency.py build/tools/lamp/tolvo-lamp [changes] [viewers...]

Measured on the client side only: the lamp's page and its JSON carry no timing for this.
The script notes the wall clock as it sends each datagram; in the browser a script of the
bench's own, put in before the page loads, stamps each state event as the page's handler
gets it (performance.timeOrigin + performance.now()); a raw reader stamps each event as it
reads it. Both clocks are this machine's. A viewer may skip states but never reorders them, so each
change seen is matched with the next change sent that shows that light.
"""
import os
import socket
import statistics
import subprocess
import tempfile
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import cdp  # noqa: E402

CONFIG_PORT, PAGE_PORT = 4392, 8433
STATES = [("REC:1", "rec"), ("PLAY:1", "play"), ("REC:0", "off")]
SPACING_S = 0.015

# Runs before the page's own script: every "state" handler the page adds is stamped as
# it is called, before the page's code runs.
STAMP_HANDLER = """
window.benchSeen = [];
(function () {
  var add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, options) {
    var handler = type !== "state" ? listener : function (e) {
      var at = performance.timeOrigin + performance.now();
      window.benchSeen.push([JSON.parse(e.data).light, at]);
      return listener.call(this, e);
    };
    return add.call(this, type, handler, options);
  };
})();
"""


class RawViewer(threading.Thread):
    """Reads the event stream as fast as it comes and keeps its own latency figures."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", PAGE_PORT))
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.seen = []   # (light, wall clock in µs)
        self.stopped = False

    def run(self):
        buffer = b""
        while not self.stopped:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            now_us = time.time() * 1e6
            buffer += chunk
            while b'"light":"' in buffer:
                head, _, buffer = buffer.partition(b'"light":"')
                light, quote, rest = buffer.partition(b'"')
                if not quote:
                    buffer = b'"light":"' + buffer   # the rest of the word comes in the next chunk
                    break
                self.seen.append((light.decode(), now_us))
                buffer = rest

    def close(self):
        self.stopped = True
        self.sock.close()


def latencies(sent, seen):
    """Milliseconds from each send to the viewer's sight of it; sent and seen are (light, µs)
    in order, seen holding only what came after the first send."""
    result, j = [], 0
    for light, at in seen:
        while j < len(sent) and sent[j][0] != light:
            j += 1
        if j == len(sent):
            break
        result.append((at - sent[j][1]) / 1000.0)
        j += 1
    return result


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def run(lamp, changes, viewers):
    # The lamp keeps its settings in a state file: a throw-away one, never the user's.
    state = tempfile.TemporaryDirectory(prefix="tolvo-lamp-bench.")
    proc = subprocess.Popen([lamp, "--config-port", str(CONFIG_PORT), "--http-port", str(PAGE_PORT),
                             "--announce-ms", "0", "--max-viewers", str(max(64, viewers + 4)),
                             # every viewer here comes from 127.0.0.1
                             "--max-viewers-per-address", str(max(64, viewers + 4)), "--no-color",
                             "--state-file", os.path.join(state.name, "state")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    raw, sent = [], []
    try:
        with cdp.Browser() as browser:
            page = browser.open("about:blank")
            browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": STAMP_HANDLER}, page)
            browser.call("Page.navigate", {"url": "http://127.0.0.1:%d/" % PAGE_PORT}, page)
            if not browser.wait_for(page, "document.body && document.body.dataset.link === 'open'", 15):
                raise SystemExit("the page did not connect")
            raw = [RawViewer() for _ in range(viewers - 1)]
            for r in raw:
                r.start()
            time.sleep(0.5)
            browser.evaluate(page, "window.benchSeen.length = 0")

            plugin = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            next_at = time.monotonic()
            for i in range(changes):
                text, light = STATES[i % 3]
                sent.append((light, time.time() * 1e6))
                plugin.sendto(text.encode(), ("127.0.0.1", 4300))
                next_at += SPACING_S
                time.sleep(max(0.0, next_at - time.monotonic()))
            time.sleep(1.0)
            page_ms = latencies(sent, [(light, at * 1000.0) for light, at in browser.evaluate(page, "window.benchSeen")])
    finally:
        for r in raw:
            r.close()
        proc.terminate()
        proc.wait()
        state.cleanup()

    streams = [x for r in raw for x in latencies(sent, r.seen[1:])]   # the first event of each is the state at connect
    return page_ms, streams


def main():
    lamp = sys.argv[1]
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    counts = [int(x) for x in sys.argv[3:]] or [1, 50]
    print("%d state changes %d ms apart; latency from the datagram's send to the viewer" % (changes, SPACING_S * 1000))
    for viewers in counts:
        page_ms, streams = run(lamp, changes, viewers)
        line = ("%2d viewer%s: page handler  n=%d  median %.2f ms  p99 %.2f ms  max %.2f ms"
                % (viewers, "s" if viewers > 1 else " ", len(page_ms), statistics.median(page_ms),
                   percentile(page_ms, 99), max(page_ms)))
        if streams:
            line += ("  | %d raw streams: median %.2f ms  p99 %.2f ms"
                     % (viewers - 1, statistics.median(streams), percentile(streams, 99)))
        print(line, flush=True)
        if len(page_ms) != changes:
            print("   (the page saw %d of %d changes)" % (len(page_ms), changes))


if __name__ == "__main__":
    main()

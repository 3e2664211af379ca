#!/usr/bin/env python3
"""The software lamp's page in headless Chromium, from the outside:

- before any state datagram the page says WAITING in neutral grey, never the dark "off";
- at 768x1024 (a portrait tablet) WAITING, PLAY, REC and the idle studio line fit the screen, unclipped;
- a page of a studio the lamp moved away from says where it went, also after reconnecting;
- with window.EventSource removed before the page's script runs, the page still follows REC
  within 1.5 s (it fetches the state instead);
- the page works out NO SIGNAL from the last-heard time, and a minute into it shows a
  neutral grey "NO SIGNAL · LAST REC 1 MIN AGO" instead of the colour;
- killed, the lamp program leaves every screen in the whole-screen lost-link state within
  30 s; restarted, the page comes back by itself and says WAITING until the lamp hears its studio.

usage: bash scripts/isolated python3 tests/e2e/lamp_page_test.py <tolvo-lamp program> [screenshot folder]
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from report import Report  # noqa: E402

CONFIG_PORT, PAGE_PORT = 4394, 8435
report = Report("lamp_page_test")
check = report.check


def main():
    lamp = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="tolvo-lamp-page.")
    os.makedirs(shots, exist_ok=True)
    command = [lamp, "--config-port", str(CONFIG_PORT), "--http-port", str(PAGE_PORT), "--studio", "2",
               "--announce-ms", "0", "--state-file", os.path.join(shots, "state"), "--no-color"]
    plugin = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def send(text, port=4301):
        plugin.sendto(text.encode(), ("127.0.0.1", port))

    def start():
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", PAGE_PORT), timeout=0.2).close()
                return proc
            except OSError:
                time.sleep(0.02)
        raise SystemExit("tolvo-lamp did not start")

    proc = start()
    try:
        with cdp.Browser(width=768, height=1024) as browser:
            page = browser.open("http://127.0.0.1:%d/" % PAGE_PORT)
            fits = ("(function () { var w = document.getElementById('word'), r = w.getBoundingClientRect();"
                    " return w.scrollWidth <= window.innerWidth && r.left >= 0 && r.right <= window.innerWidth; })()")

            for light, text in (("unknown", None), ("rec", "REC:1"), ("play", "PLAY:1"), ("off", "REC:0")):
                if text:
                    send(text)
                shown = browser.wait_for(page, "document.body.dataset.light === '%s' && document.body.dataset.link === 'open'" % light, 10)
                check(bool(shown), "the page shows %s" % light)
                if light == "unknown":
                    check(browser.evaluate(page, "document.getElementById('word').textContent") == "WAITING",
                          "before any state datagram the page says WAITING")
                    grey = browser.evaluate(page, "getComputedStyle(document.getElementById('lamp')).backgroundColor")
                    check(grey == "rgb(36, 36, 42)", "WAITING is neutral grey (%s), not the dark off" % grey)
                time.sleep(0.3)   # the colour's transition
                width = browser.evaluate(page, "document.getElementById('word').scrollWidth")
                check(bool(browser.evaluate(page, fits)), "at 768x1024 the %s word fits (%s px wide)" % (light, width))
                browser.screenshot(page, os.path.join(shots, "lamp-portrait-%s.png" % light))

            # NO SIGNAL from the page's own clock: the lamp program is frozen, so it can tell the
            # page nothing, yet the take's repeat has been missing for 15 s.
            send("REC:1")
            browser.wait_for(page, "document.body.dataset.light === 'rec'", 5)
            check(browser.evaluate(page, "document.body.dataset.nosignal") == "0", "a fresh take shows no NO SIGNAL")
            os.kill(proc.pid, signal.SIGSTOP)
            began = time.monotonic()
            marked = browser.wait_for(page, "document.body.dataset.nosignal === '1'", 20)
            took = time.monotonic() - began
            check(bool(marked) and 13.5 <= took, "the page marks NO SIGNAL by itself %.1f s into the silence" % took)
            browser.screenshot(page, os.path.join(shots, "lamp-portrait-no-signal.png"))
            os.kill(proc.pid, signal.SIGCONT)

            # A minute into NO SIGNAL the colour gives way to neutral grey: colour is for live states.
            check(browser.evaluate(page, "document.body.dataset.stale") == "0", "15 s into the silence the light still shows")
            gone = browser.wait_for(page, "document.body.dataset.stale === '1' && document.body.dataset.light === 'rec'", 75)
            took = time.monotonic() - began
            time.sleep(0.3)   # the colour's transition
            grey = gone and browser.evaluate(page, "getComputedStyle(document.getElementById('lamp')).backgroundColor")
            word = browser.evaluate(page, "document.getElementById('word').textContent")
            check(grey == "rgb(36, 36, 42)" and 73 <= took,
                  "%.0f s into the silence the page is neutral grey (%s)" % (took, grey))
            check(word == "NO SIGNAL · LAST REC 1 MIN AGO", "and says %r" % word)
            check(bool(browser.evaluate(page, fits)), "the NO SIGNAL line fits the screen")
            browser.screenshot(page, os.path.join(shots, "lamp-portrait-signal-gone.png"))

            # The lamp program dies: the whole screen says the link is lost, within 30 s.
            proc.kill()
            proc.wait()
            began = time.monotonic()
            lost = browser.wait_for(page, "document.body.dataset.link === 'lost'"
                                          " && getComputedStyle(document.getElementById('lost')).display !== 'none'", 30)
            check(bool(lost), "the lost-link state fills the screen %.1f s after the lamp program was killed"
                  % (time.monotonic() - began))
            covered = browser.evaluate(page, "(function () { var r = document.getElementById('lost').getBoundingClientRect();"
                                             " return r.width >= window.innerWidth && r.height >= window.innerHeight; })()")
            check(bool(covered), "the lost-link state covers the whole screen")
            browser.screenshot(page, os.path.join(shots, "lamp-portrait-lost.png"))

            # Restarted, it comes back by itself, and until the take's next repeat it does not know.
            proc = start()
            back = browser.wait_for(page, "document.body.dataset.link === 'open'", 20)
            check(bool(back) and browser.evaluate(page, "document.body.dataset.light + ' ' + document.getElementById('word').textContent")
                  == "unknown WAITING", "after a restart the page says WAITING before any datagram")
            send("REC:1")
            back = back and browser.wait_for(page, "document.body.dataset.light === 'rec'", 10)
            check(bool(back), "the page comes back by itself when the lamp program restarts")

            # A browser without EventSource (IE11, old Edge, old Android) polls the state instead.
            old = browser.open("about:blank")
            browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": "delete window.EventSource; window.EventSource = undefined;"}, old)
            browser.call("Page.navigate", {"url": "http://127.0.0.1:%d/" % PAGE_PORT}, old)
            check(bool(browser.wait_for(old, "document.body && document.body.dataset.link === 'open'"
                                             " && document.body.dataset.light === 'rec' && window.EventSource === undefined", 10)),
                  "without EventSource the page follows the lamp")
            for light, text in (("play", "PLAY:1"), ("rec", "REC:1")):
                send(text)
                began = time.monotonic()
                followed = browser.wait_for(old, "document.body.dataset.light === '%s'" % light, 5, interval=0.02)
                took = time.monotonic() - began
                check(bool(followed) and took <= 1.5, "without EventSource the page follows %s in %.2f s" % (light.upper(), took))

            # /studio/2 of a lamp moved to studio 3: the page says where it went, in grey, and keeps
            # saying so across its reconnects (not "the lamp program does not answer"); back, it follows again.
            studio = browser.open("http://127.0.0.1:%d/studio/2" % PAGE_PORT)
            check(bool(browser.wait_for(studio, "document.body.dataset.link === 'open' && document.body.dataset.light === 'rec'", 10)),
                  "/studio/2 follows the lamp")
            send("STUDIO:3", CONFIG_PORT)
            why = "document.body.dataset.link === 'moved' && document.getElementById('lostwhy').textContent"
            check(browser.wait_for(studio, why, 5) == "this lamp now shows studio 3", "after a move the page says where the lamp went")
            time.sleep(7)   # past a reconnect, which the lamp now answers 404
            check(browser.evaluate(studio, why) == "this lamp now shows studio 3", "and still says so after trying again")
            send("STUDIO:2", CONFIG_PORT)
            back = browser.wait_for(studio, "document.body.dataset.link === 'open' && document.body.dataset.light", 15)
            check(back == "unknown", "moved back, it follows again and says WAITING until it hears its studio (%s)" % back)
    finally:
        proc.kill()
        proc.wait()

    report.say("screenshots in %s" % shots)
    report.finish()


if __name__ == "__main__":
    main()

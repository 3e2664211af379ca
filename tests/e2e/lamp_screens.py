#!/usr/bin/env python3
"""Screenshots of the software lamp's page in each state, for the README.

usage: bash scripts/isolated python3 tests/e2e/lamp_screens.py build/tools/lamp/tolvo-lamp docs/screenshots
(takes about 20 s: the NO SIGNAL mark needs 15 s of silence).
"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

CONFIG_PORT, PAGE_PORT = 4393, 8434


def main():
    lamp, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    proc = subprocess.Popen([lamp, "--config-port", str(CONFIG_PORT), "--http-port", str(PAGE_PORT), "--studio", "2",
                             "--announce-ms", "0", "--state-file", "/dev/null/none", "--no-color"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    plugin = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def send(text, port=4301):
        plugin.sendto(text.encode(), ("127.0.0.1", port))

    try:
        time.sleep(0.3)
        with cdp.Browser(width=1280, height=720) as browser:
            page = browser.open("http://127.0.0.1:%d/" % PAGE_PORT)

            def shoot(name, light, nosignal="0"):
                want = "document.body.dataset.light === '%s' && document.body.dataset.nosignal === '%s'" % (light, nosignal)
                if not browser.wait_for(page, want, 20):
                    raise SystemExit("the page never showed " + name)
                time.sleep(1.2)   # the colour's transition and the "last heard" line
                browser.screenshot(page, os.path.join(out, name))
                print("wrote", os.path.join(out, name))

            shoot("lamp-waiting.png", "unknown")
            send("REC:0")
            shoot("lamp-off.png", "off")
            send("REC:1")
            shoot("lamp-rec.png", "rec")
            send("PLAY:1")
            shoot("lamp-play.png", "play")
            send("BRIGHT:35", 4301)
            send("REC:1")
            time.sleep(0.5)
            shoot("lamp-rec-dimmed.png", "rec")
            send("BRIGHT:100", 4301)
            send("REC:1")
            shoot("lamp-rec-no-signal.png", "rec", "1")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()

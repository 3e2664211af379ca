#!/usr/bin/env python3
"""Helpers of ardour_gui_test.sh, which opens a session in Ardour's own window.

  ardour_gui.py prepare SESSION.ardour TAKE_AT_S TAKE_FOR_S
      Marks the plug-in's window as open, so Ardour shows it when the session loads, and
      adds a session script that makes one take: record and roll TAKE_AT_S seconds of
      audio time after the session starts, stop TAKE_FOR_S seconds later. The script runs
      in Ardour's process thread; what it asks is queued as any transport request is.

  ardour_gui.py check EXPECTED_PPM OTHER_PPM... --timeout S [--keep PNG]
      Waits until the main page's signal text in Ardour's plug-in window is, pixel for
      pixel, the one drawn in EXPECTED_PPM (see tolvo_signal_reference); fails after S
      seconds, saying how far the window was from each reference. With --keep, the plug-in
      window's last screenshot is kept as PNG.
"""

import base64
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from standalone_screens import Shot  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import Report  # noqa: E402

report = Report("ardour_gui")

SIGNAL_AREA = (106, 140, 236, 26)
WINDOW_TITLE = "Tolvo Recording Light"


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def prepare(path, take_at, take_for):
    tree = ET.parse(path)
    root = tree.getroot()
    route = next(r for r in root.iter("Route") if r.get("name") == "Vocals")
    plugin = next(p for p in route.iter("Processor") if p.get("name") == "Tolvo Recording Light")

    # The window state Ardour saves for an open plug-in window, which it reopens on load.
    extra = root.find("Extra")
    if extra is None:
        extra = ET.SubElement(root, "Extra")
    ui = extra.find("UI")
    if ui is None:
        ui = ET.SubElement(extra, "UI")
    ET.SubElement(ui, "Window", {
        "name": "P-%s-%s" % (route.get("id"), plugin.get("id")), "visible": "1",
        "x-off": "40", "y-off": "40", "x-size": "-1", "y-size": "-1", "custom-ui": "1"})

    # A session script, stored as Ardour stores them: a Lua chunk that returns the
    # function run every cycle.
    take = """
local rate = Session:nominal_sample_rate ()
local heard, phase = 0, 0
return function (n_samples)
  heard = heard + n_samples
  if phase == 0 and heard > %f * rate then
    Session:maybe_enable_record (true)
    Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
    phase = 1
  elseif phase == 1 and heard > %f * rate then
    Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
    phase = 2
  end
end
""" % (take_at, take_at + take_for)
    scripts = ('scripts = {} scripts["take"] = {} scripts["take"]["f"] = %s scripts["take"]["a"] = {} '
               % lua_string(take))
    script = root.find("Script")
    if script is None:
        raise SystemExit("ardour_gui.py: the session has no Script node; Ardour's format changed")
    script.text = base64.b64encode(scripts.encode()).decode()
    tree.write(path, encoding="UTF-8", xml_declaration=True)


def reference(path):
    with open(path, "rb") as f:
        data = f.read()
    (width, height), pixels = Shot._header(data)
    if (width, height) != SIGNAL_AREA[2:]:
        raise SystemExit("ardour_gui.py: %s is %dx%d, not the signal area" % (path, width, height))
    return [tuple(pixels[i:i + 3]) for i in range(0, width * height * 3, 3)]


def plugin_window():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "([^"]*)"', line)
        if m and WINDOW_TITLE in m.group(2) and ":" in m.group(2):
            return m.group(1)
    return None


def signal_pixels(shot):
    x0, y0, w, h = SIGNAL_AREA
    return [shot.editor(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w)]


def differing(a, b):
    return sum(1 for p, q in zip(a, b) if p != q)


def compare(expected_path, others, timeout, keep):
    expected = reference(expected_path)
    refs = {os.path.basename(p): reference(p) for p in others}
    deadline = time.monotonic() + timeout
    last, window, ppm = None, None, None
    while time.monotonic() < deadline:
        window = window or plugin_window()
        if window:
            ppm = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"],
                                 capture_output=True).stdout
            if ppm:
                shot = Shot(ppm)
                if shot.origin is not None:
                    last = signal_pixels(shot)
                    if differing(last, expected) == 0:
                        break
        time.sleep(0.25)
    if keep and ppm:
        subprocess.run(["convert", "ppm:-", keep], input=ppm, check=False)
    if window is None:
        report.fail("Ardour never showed the plug-in's window")
    if last is None:
        report.fail("the plug-in's page was not found in its window")
    counts = ", ".join("%s: %d" % (name, differing(last, ref)) for name, ref in
                       [(os.path.basename(expected_path), expected)] + list(refs.items()))
    if differing(last, expected) != 0:
        report.fail("the signal text is not %s (pixels differing from each text: %s)"
                    % (os.path.basename(expected_path), counts))
    # A reference that matched too would make the check meaningless.
    same = [name for name, ref in refs.items() if differing(last, ref) == 0]
    if same:
        report.fail("the window matches %s as well" % ", ".join(same))
    report.say("the signal text matches %s exactly (pixels differing from each text: %s)"
               % (os.path.basename(expected_path), counts))
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "prepare":
        prepare(argv[2], float(argv[3]), float(argv[4]))
        return 0
    if len(argv) >= 4 and argv[1] == "check":
        args = argv[2:]
        keep = None
        if "--keep" in args:
            i = args.index("--keep")
            keep = args[i + 1]
            del args[i:i + 2]
        i = args.index("--timeout")
        timeout = float(args[i + 1])
        del args[i:i + 2]
        return compare(args[0], args[1:], timeout, keep)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

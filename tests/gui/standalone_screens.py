#!/usr/bin/env python3
"""Opens the Standalone app on a virtual display, uses it the way a person would (xdotool
clicks and typing) and checks what the window shows at each step: SEARCHING with no lamp,
REC with the ON switch, READY once the simulated lamp answers, REC with the lamp connected,
the mode box's outline while the mouse is over its text, then the settings page and its
status text after sending Wi-Fi details (the password field shows only bullets), and the
factory reset: a double-click sends nothing, a deliberate confirmation sends "RESET".

usage: standalone_screens.py APP LAMP_SIM [--shots DIR]

Runs only inside scripts/isolated (ctest is run there): the app probes 192.168.4.1,
which in that namespace is a loopback address where the simulated lamp stands.
With --shots the screenshots are kept as PNG files in DIR.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ACCENT = (0xE9, 0x45, 0x60)
GREY = (0xD6, 0xD6, 0xD6)
GREY2 = (0x8C, 0x8C, 0x8C)
GREY3 = (0x4A, 0x4A, 0x4A)
BLACK = (0, 0, 0)
HAIR = (0x23, 0x23, 0x23)


class Shot:
    """One capture of the app's window, with the editor's origin found in it."""

    def __init__(self, ppm):
        header, rest = self._header(ppm)
        self.width, self.height = header
        self.pixels = rest
        self.origin = self._find_title_tag()

    @staticmethod
    def _header(data):
        # Binary PPM: "P6", width, height, maxval, one white space, then RGB bytes.
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos) + 1
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("not an 8-bit binary PPM")
        return (int(fields[1]), int(fields[2])), data[pos + 1:]

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def _find_title_tag(self):
        # The accent title tag's top-left corner sits at (18, 18) in the editor.
        for y in range(self.height):
            for x in range(self.width):
                if self.at(x, y) == ACCENT:
                    return x - 18, y - 18
        return None

    def editor(self, x, y):
        ox, oy = self.origin
        return self.at(ox + x, oy + y)

    def colours_in(self, x0, y0, x1, y1):
        return {self.editor(x, y) for y in range(y0, y1) for x in range(x0, x1)}


def accentish(c):
    return c[0] > c[1] + 40


class Session:
    def __init__(self, app, sim, shots):
        self.app, self.sim, self.shots = app, sim, shots
        self.work = tempfile.mkdtemp(prefix="tolvo-gui.")
        self.children = []
        self.window = None
        self.failures = []

    # -- processes --------------------------------------------------------------------
    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, **kwargs)
        self.children.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self.children):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_display(self):
        # -displayfd lets the server pick a free display, so it never collides with one
        # that somebody else runs on this machine.
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                   pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number

    # -- the window ---------------------------------------------------------------------
    def find_window(self):
        deadline = time.time() + 30
        while time.time() < deadline:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Tolvo Recording Light"],
                                 capture_output=True, text=True).stdout.split()
            if out:
                self.window = out[-1]
                return
            time.sleep(0.2)
        raise RuntimeError("the app's window did not appear")

    def grab(self):
        ppm = subprocess.run(["import", "-window", self.window, "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        return Shot(ppm)

    def wait_for(self, what, predicate, seconds=10.0):
        deadline = time.time() + seconds
        shot = None
        while time.time() < deadline:
            shot = self.grab()
            if shot.origin is not None and predicate(shot):
                return shot
            time.sleep(0.2)
        self.failures.append(what)
        print("FAIL: " + what, file=sys.stderr)
        return shot

    def keep(self, name, shot):
        # Only the plug-in's own window, without the Standalone wrapper's title bar and notice.
        if self.shots and shot is not None and shot.origin is not None:
            os.makedirs(self.shots, exist_ok=True)
            ox, oy = shot.origin
            subprocess.run(["import", "-window", self.window, "-crop", "360x268+%d+%d" % (ox, oy), "+repage",
                            os.path.join(self.shots, name)], check=True)

    def click(self, shot, x, y):
        ox, oy = shot.origin
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(ox + x), str(oy + y),
                        "click", "1"], check=True)
        # Move away so no hover outline stays in the pictures.
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "1", "1"], check=True)

    def hover(self, shot, x, y):
        ox, oy = shot.origin
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(ox + x), str(oy + y)], check=True)

    def double_click(self, shot, x, y):
        # Two presses 80 ms apart, the way a person double-clicks.
        ox, oy = shot.origin
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(ox + x), str(oy + y),
                        "click", "--repeat", "2", "--delay", "80", "1"], check=True)
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "1", "1"], check=True)

    def type_text(self, text):
        subprocess.run(["xdotool", "type", "--window", self.window, "--delay", "20", text], check=True)


def word_colours(shot):
    return shot.colours_in(18, 52, 342, 100)


def status_line_colours(shot):
    return shot.colours_in(18, 104, 342, 118)


def settings_status(shot):
    return [shot.editor(x, y) for y in range(176, 230) for x in range(178, 342)]


def run(app, sim, shots):
    s = Session(app, sim, shots)
    try:
        s.start_display()
        s.start([app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=s.work)
        s.find_window()

        # No lamp anywhere: the word is the dim SEARCHING, with no box and no status line.
        shot = s.wait_for("main page shows SEARCHING",
                          lambda sh: GREY3 in word_colours(sh) and not any(map(accentish, word_colours(sh))))
        s.keep("main-searching.png", shot)

        # The ON switch lights the lamp by hand: REC on the accent box, "NO DEVICE" in the accent.
        s.click(shot, 18 + 39, 140 + 13)
        shot = s.wait_for("ON gives REC on its accent box and NO DEVICE",
                          lambda sh: sh.editor(20, 54) == ACCENT and any(map(accentish, status_line_colours(sh))))
        s.click(shot, 18 + 39, 140 + 13)
        s.wait_for("switching ON off again drops the box", lambda sh: sh.editor(20, 54) == BLACK)

        # A lamp appears at the setup address and answers the probes: READY, address dim.
        lamp = s.start([sim, "--address", "192.168.4.1", "--no-color"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shot = s.wait_for("the lamp is found: READY",
                          lambda sh: GREY2 in word_colours(sh) and not any(map(accentish, status_line_colours(sh)))
                          and status_line_colours(sh) != {BLACK}, seconds=20)
        s.keep("main-ready.png", shot)

        # The room records with the lamp connected: REC on its box, the lamp's address dim.
        s.click(shot, 18 + 39, 140 + 13)
        shot = s.wait_for("ON with the lamp connected gives REC and the address",
                          lambda sh: sh.editor(20, 54) == ACCENT and not any(map(accentish, status_line_colours(sh)))
                          and status_line_colours(sh) != {BLACK})
        s.keep("main-rec.png", shot)
        s.click(shot, 18 + 39, 140 + 13)
        shot = s.wait_for("switching ON off again shows READY", lambda sh: sh.editor(20, 54) == BLACK)

        # The mode box lights its outline wherever the mouse is over it, its text included.
        for name, x, y in (("text", 226 + 40, 222 + 12), ("arrow", 226 + 102, 222 + 12)):
            s.hover(shot, x, y)
            s.wait_for("mode box outline while the mouse is over its " + name,
                       lambda sh: sh.editor(226, 222) == ACCENT and sh.editor(341, 245) == ACCENT)
        s.hover(shot, 1, 1)
        shot = s.wait_for("mode box outline clears when the mouse leaves", lambda sh: sh.editor(226, 222) == HAIR)

        # The lamp goes quiet, so the result of the send below stays on screen: the
        # two-line "WiFi details sent, waiting for ESP confirmation".
        lamp.terminate()
        lamp.wait(timeout=5)

        # The settings page shows the status text beside the studio box.
        s.click(shot, 258 + 42, 18 + 10)
        shot = s.wait_for("settings page with a status text",
                          lambda sh: sh.editor(160, 20) != ACCENT and any(c != BLACK for c in settings_status(sh)))
        before = settings_status(shot)

        s.click(shot, 100, 64 + 14)
        s.type_text("Studio WiFi")
        s.click(shot, 100, 112 + 14)
        s.type_text("secret")
        s.click(shot, 18 + 162, 146 + 13)
        shot = s.wait_for("sending the details changes the status text",
                          lambda sh: settings_status(sh) != before)
        s.keep("settings-sent.png", shot)

        # The reset button is still whole: its caption's hairline frame is untouched.
        shot = s.grab()
        if shot.editor(18, 240) == BLACK or shot.editor(341, 263) == BLACK:
            s.failures.append("reset button frame")

        factory_reset(s, shot, sim)
    finally:
        s.stop_all()

    return 1 if s.failures else 0


def factory_reset(s, shot, sim):
    """A lamp listens at the setup address with its log in a file: a double-click on
    FACTORY RESET only arms it (accent outline), a press more than half a second after
    arming sends the reset."""
    log_path = os.path.join(s.work, "lamp.log")
    log = open(log_path, "w")
    s.start([sim, "--address", "192.168.4.1", "--no-color"], stdout=log, stderr=subprocess.DEVNULL)

    def resets():
        with open(log_path) as f:
            return sum(1 for line in f if "back to setup mode" in line)

    reset_button = (18 + 162, 240 + 12)
    armed = lambda sh: sh.editor(18, 240) == ACCENT and sh.editor(341, 263) == ACCENT
    disarmed = lambda sh: sh.editor(18, 240) == HAIR

    # The lamp's announcements and replies reach the app before the clicks do.
    time.sleep(1.0)
    s.double_click(shot, *reset_button)
    shot = s.wait_for("a double-click arms the reset: accent outline", armed)
    time.sleep(1.5)
    if resets() != 0:
        s.failures.append("a double-click sent the reset")
        print("FAIL: a double-click sent the reset", file=sys.stderr)
    s.keep("settings-armed.png", s.grab())

    # BACK and SETTINGS disarm it; then arm, wait, confirm.
    s.click(shot, 258 + 42, 18 + 10)
    s.click(shot, 258 + 42, 18 + 10)
    shot = s.wait_for("leaving the page disarms the reset", disarmed)
    s.click(shot, *reset_button)
    shot = s.wait_for("one press arms the reset", armed)
    time.sleep(0.8)
    s.click(shot, *reset_button)
    shot = s.wait_for("a deliberate confirmation disarms the button", disarmed)
    deadline = time.time() + 5
    while resets() == 0 and time.time() < deadline:
        time.sleep(0.1)
    if resets() != 1:
        s.failures.append("a deliberate confirmation sent %d resets, not one" % resets())
        print("FAIL: a deliberate confirmation sent %d resets" % resets(), file=sys.stderr)
    log.close()


def main():
    args = sys.argv[1:]
    shots = None
    if "--shots" in args:
        i = args.index("--shots")
        shots = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    # The isolation guard of the shell scripts; it prints its own reasons.
    guard = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "isolation.sh")
    if subprocess.run(["bash", "-c", 'source "$1" && isolation_require gui_standalone', "guard", guard]).returncode != 0:
        return 2
    return run(os.path.abspath(args[0]), os.path.abspath(args[1]), shots)


if __name__ == "__main__":
    sys.exit(main())

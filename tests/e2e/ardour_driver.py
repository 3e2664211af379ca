#!/usr/bin/env python3
"""Plays the built plug-in in a real DAW and judges what the lamp received.

Ardour's headless Lua session runner with its Dummy backend (no sound card, JACK or display)
loads the VST3 or LV2 bundle, and the lamp simulator stands at the lamp's setup address.
ardour_session.lua only sets the session up and moves it as this driver asks, marking the
moment of each step; this driver tails the lamp's log, notes the machine's stalls
(stall_watch.py) and checks every change of the lamp against the marks.

usage: ardour_driver.py vst3|lv2 <plug-in artefacts folder> <lamp-sim program> [scenario]
                        [--record-starts N]

Every scenario plays, stops, records a take (a plug-in scan running in it under VST3), ends
the take and stops; the lamp must follow each step in time and show nothing else, and the
second instance, on a switched-off track, must never touch it. The rows of SCENARIOS add:
  plain      Ardour frozen whole for 2.5 s mid-take and the plug-in switched off for 2 s
             after that (REC must hold through both); the manual switch and the plug-in's
             removal; at the end a new instance records and the session is closed mid-take
             while the lamp loses the first OFF (a repeat must darken it).
  export     the session exported after the take (offline, faster than real time: the lamp
             stays dark), and the run ends there. Ardour 7.3 itself dies after its exporter
             ran about one run in three: a run that died so with every check passed is run
             again, up to four times.
  impostor   another host claims every second to be the lamp at a third address
             (announcements for every studio, "CFG:OK" and "TOLVO_IP:" replies to the
             plug-in's sockets); the claimed address must hear nothing and the settings
             file must keep the real lamp's address.
  two-lamps  a second lamp of studio 1 (at the door) announces itself beside the first;
             both must see the same changes, so neither goes dark during the take.
  wifi-drop  the lamp's network drops for 11 s as the take's transport stops (its address
             leaves the namespace's network, its socket stays open): the OFF that could not
             leave must reach it once the network is back. The run ends with the take.
  kill, segv, sigint
             mid-take, Ardour is killed (SIGKILL), crashes (SIGSEGV, core dumps off) or its
             process group gets SIGINT (Ctrl-C in a terminal): the lamp guard must send OFF
             within 1 s, and no guard may remain 5 s later. Before that, a child Ardour
             starts after the guard (a plug-in scan under VST3) must hold no end of the
             guard's channel.
  stop       mid-take, Ardour is stopped whole (SIGSTOP) past the guard's threshold: OFF once
             it has passed, then SIGCONT and REC again within 1 s, the take going on with no
             OFF; then the take ends and the session closes as usual.

Every run checks that the plug-in scan before Ardour starts no lamp guard, that at most one
runs for Ardour's process, and (where the session is closed) that none is left 5 s after.

--record-starts N (a measurement, not a check; outside CI): after the take, N record starts,
each timed from the roll to "REC" in the lamp's log, read every 1 ms.

Must run inside the private network namespace of scripts/isolated: the plug-in probes
192.168.4.1, which only there is a local address.
"""
import argparse
import collections
import math
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from report import Report  # noqa: E402

LAMP = "192.168.4.1"
STATE_PORT = 4300
LV2_URI = "urn:dornquist:korbelin:tolvo-recording-light"
ANNOUNCES = ("--announce-ms", "2000")

report = Report("ardour_driver")


class Scenario:
    def __init__(self, name, lamp=(), found_by_probe=False, network=None, take=(), stop=None,
                 after=(), attempts=1, crash=None):
        self.name = name
        self.lamp = lamp                      # lamp-sim's options beyond its address and studio
        self.found_by_probe = found_by_probe  # no announcements: the lamp answers the probe
        self.network = network                # who else stands on the network
        self.take = take                      # what happens to Ardour mid-take
        self.stop = stop                      # what happens to the network as the take stops
        self.after = after                    # the steps after the take
        self.attempts = attempts              # runs allowed when Ardour dies after its export
        self.crash = crash                    # what ends (or stops) Ardour mid-take


SCENARIOS = {s.name: s for s in (
    Scenario("plain", lamp=("--lose-off-on-signal",), found_by_probe=True, take=("freeze", "bypass"),
             after=("switches", "remove", "close-mid-take")),
    Scenario("export", found_by_probe=True, after=("export",), attempts=4),
    Scenario("impostor", lamp=ANNOUNCES, network="impostor", after=("switches", "remove", "close")),
    Scenario("two-lamps", lamp=ANNOUNCES, network="door-lamp", after=("switches", "remove", "close")),
    Scenario("wifi-drop", lamp=ANNOUNCES, stop="wifi-drop", after=("close",)),
    Scenario("kill", found_by_probe=True, crash="kill"),
    Scenario("segv", found_by_probe=True, crash="segv"),
    Scenario("sigint", found_by_probe=True, crash="sigint"),
    Scenario("stop", found_by_probe=True, crash="stop"),
)}

GUARD = b"tolvo-lamp-guard"
GUARD_STOPPED_AFTER_MS = 10000   # Guard::stoppedAfterMs (tools/lamp-guard/GuardLogic.h)
GUARD_BEAT_MS = 100              # LampTimings::guardBeatMs


def now_ms():
    """The monotonic clock, as Ardour's Lua runner reads it (and stall_watch.py)."""
    return time.monotonic() * 1000


class DriverError(Exception):
    """The run cannot go on: Ardour ended, or did not do what it was asked."""


#------------------------------------------------------------------------------
# The machine's stalls (stall_watch.py's log): a datagram may be that much late without the
# plug-in being at fault. A line is "mono_from mono_to wall_from wall_to".

MONO_CLOCK, LAMP_CLOCK = 0, 2


def stalled_ms(path, clock, from_ms, to_ms):
    total = 0
    try:
        with open(path) as f:
            for line in f:
                v = [int(n) for n in re.findall(r"\d+", line)]
                # A line still being written has fewer numbers and is left for the next read.
                if len(v) == 4:
                    total += max(0, min(v[clock + 1], to_ms) - max(v[clock], from_ms))
    except OSError:
        return 0
    return int(total)


#------------------------------------------------------------------------------
# The lamp's log, read as it grows. lamp-sim writes one line per datagram, e.g.
#   "12:00:01.234  :4300  PLAY  from 192.168.4.1:40000"
#   "12:00:01.100  :4212  PING  -> TOLVO_IP:192.168.4.1  from 192.168.4.1:40000"
# and lines of its own ("lamp-sim: armed: ...", "lamp-sim: lost on purpose: ...").

DATAGRAM = re.compile(r"^\S+\s+:(\d+)\s+(.*?)\s+from\s")


def line_ms(text):
    """A lamp time "hh:mm:ss.mmm" at the start of text, in ms of its day."""
    m = re.match(r"^(\d+):(\d+):(\d+)\.(\d+)", text or "")
    if not m:
        return None
    h, mi, s, ms = (int(x) for x in m.groups())
    return ((h * 60 + mi) * 60 + s) * 1000 + ms


class LampWatch:
    """Follows what the lamp shows: every line is stamped with the moment it was read, and
    judged in order. Every change of state (repeats folded) and the lamp's own arrival times
    of its repeats are kept, for a stretch of the run to be checked as a whole."""

    def __init__(self, path, stalls):
        self.path, self.stalls = path, stalls
        self.offset = 0
        self.queue = collections.deque()
        self.light = "OFF"
        self.changes = []
        self.last_state_ms = None
        self.repeat_gaps = []
        self.sim_notes = []
        self.on_line = None     # called with each new line as it is read
        self.poll_s = 0.01

    def pump(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return
        # Only whole lines: a line still being written is read on the next call.
        whole = chunk[:chunk.rfind(b"\n") + 1]
        self.offset += len(whole)
        at = now_ms()
        for line in whole.decode(errors="replace").splitlines():
            self.queue.append((at, line))
            if self.on_line:
                self.on_line(line)

    def wait_for(self, start, timeout_ms, wanted, seen=None):
        """Reads lines until one satisfies wanted(port, message) or timeout_ms from start pass;
        every state on the way goes to seen(). A line of the simulator's own is kept and comes
        to wanted as (None, line). Returns the ms from start to the line's reading, or None."""
        while True:
            while self.queue:
                at, line = self.queue.popleft()
                m = DATAGRAM.match(line)
                if not m:
                    if line.startswith("lamp-sim: "):
                        print("lamp  " + line, flush=True)
                        self.sim_notes.append(line)
                        if wanted(None, line):
                            return at - start
                    continue
                port, message = int(m.group(1)), m.group(2)
                print("lamp  " + line, flush=True)
                if port == STATE_PORT and message in ("REC", "PLAY", "OFF"):
                    if seen:
                        seen(message)
                    lamp_at = line_ms(line)
                    if message == self.light and lamp_at is not None and self.last_state_ms is not None:
                        self.repeat_gaps.append((self.last_state_ms, lamp_at))
                    if not self.changes or message != self.changes[-1]:
                        self.changes.append(message)
                    self.last_state_ms = lamp_at
                    self.light = message
                if wanted(port, message):
                    return at - start
            if now_ms() - start > timeout_ms:
                return None
            time.sleep(self.poll_s)
            self.pump()

    def note(self, pattern):
        return next((n for n in self.sim_notes if re.search(pattern, n)), None)

    def expect(self, step, start, want, hold_ms, bound_ms=4000):
        """After a step taken at start, the lamp changes to want within bound_ms (its previous
        state may be repeated before that, as the plug-in repeats it every 5 s), and then shows
        nothing else for hold_ms."""
        before = self.light
        stray = []
        delay = self.wait_for(start, max(4000, bound_ms + 1000),
                              lambda port, message: port == STATE_PORT and message == want,
                              lambda message: stray.append(message) if message not in (want, before) else None)
        stalled = stalled_ms(self.stalls, MONO_CLOCK, start, start + delay) if delay is not None else 0
        if delay is not None:
            how = " after %d ms%s" % (int(delay + 0.5), ", %d ms of it a stall" % stalled if stalled > 0 else "")
        else:
            how = " (never arrived%s)" % (", got " + stray[0] if stray else "")
        if not report.check(delay is not None and not stray and delay - stalled <= bound_ms,
                            "%s: lamp shows %s%s (at most %d ms)" % (step, want, how, bound_ms)):
            return False
        return self.expect_no_change(step, hold_ms, want)

    def expect_no_change(self, step, hold_ms, want=None):
        """Only repeats of the current state (or of want, when given) arrive for hold_ms."""
        want = want or self.light
        other = []
        self.wait_for(now_ms(), hold_ms, lambda port, message: False,
                      lambda message: other.append(message) if message != want else None)
        return report.check(not other, "%s: lamp stays %s for %d ms%s" % (
            step, want, hold_ms, " (changed to %s)" % other[0] if other else ""))

    def check_repeats(self, step, at_least):
        """Every repeat seen while holding a state came at most 5 s + 0.5 s after the one
        before: the 5 s repeat, or sooner, as the answer to one of the lamp's announcements
        (every 2 s here), which come at most one a second after the first answer following
        the change. Only a stall of the whole machine in between may make one later."""
        ok = len(self.repeat_gaps) >= at_least
        text = []
        for index, (came_from, came_to) in enumerate(self.repeat_gaps):
            gap = came_to - came_from
            stalled = stalled_ms(self.stalls, LAMP_CLOCK, came_from, came_to)
            text.append("%d (%d ms of it a stall)" % (gap, stalled) if stalled > 0 else str(gap))
            ok = ok and (index == 0 or gap >= 900) and gap - stalled <= 5500
        report.check(ok, "%s: repeats %s ms apart (at least %d, each within 5 s + 0.5 s, a second apart after the first)" % (
            step, ", ".join(text) or "never", at_least))
        self.repeat_gaps = []


def lamp_changes(path):
    """The lamp's state changes on its studio port over a whole log, repeats folded."""
    changes = []
    with open(path, errors="replace") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 2 and fields[1] == ":%d" % STATE_PORT and fields[2] in ("REC", "PLAY", "OFF"):
                if not changes or changes[-1] != fields[2]:
                    changes.append(fields[2])
    return changes


#------------------------------------------------------------------------------
# Ardour, moved through ardour_session.lua: a command a line, answered by a mark.

class Ardour:
    def __init__(self, run, runner, bundle, timeout_s):
        self.run = run
        self.commands = os.path.join(run.work, "commands")
        self.marks_path = os.path.join(run.work, "marks")
        open(self.commands, "w").close()
        open(self.marks_path, "w").close()
        self.marks = []     # (name, ms, detail) in order
        self.read = 0       # marks already answered to a step
        env = dict(os.environ, VST3_PATH=os.path.dirname(bundle), LV2_PATH=os.path.dirname(bundle),
                   TOLVO_FORMAT=run.format, TOLVO_SESSION_DIR=os.path.join(run.work, "session", "tolvo-e2e"),
                   TOLVO_LV2_URI=LV2_URI, TOLVO_COMMANDS=self.commands, TOLVO_MARKS=self.marks_path,
                   TOLVO_MAX_SECONDS=str(timeout_s), TOLVO_E2E_DIR=HERE)
        self.out = os.path.join(run.work, "ardour.out")
        # No core dump when a run crashes it on purpose (nor a crash dialog: there is no display).
        self.process = run.spawn(["timeout", str(timeout_s), runner, os.path.join(HERE, "ardour_session.lua")],
                                 self.out, env=env,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def _read_marks(self):
        with open(self.marks_path) as f:
            lines = f.read().split("\n")[:-1]
        for line in lines[len(self.marks):]:
            parts = line.split(" ", 3)
            self.marks.append((parts[1], float(parts[2]), parts[3] if len(parts) > 3 else ""))

    def next_mark(self, timeout_s):
        """The next mark, the lamp's log read on meanwhile."""
        deadline = time.monotonic() + timeout_s
        while True:
            self._read_marks()
            if len(self.marks) > self.read:
                self.read += 1
                return self.marks[self.read - 1]
            if self.process.poll() is not None:
                self._read_marks()   # the last one, written as it ended
                if len(self.marks) > self.read:
                    continue
                raise DriverError("Ardour ended (status %s) with no mark after %s" % (
                    self.process.returncode, self.marks[-1][0] if self.marks else "none"))
            if time.monotonic() > deadline:
                raise DriverError("Ardour marked nothing within %d s" % timeout_s)
            time.sleep(self.run.lamp.poll_s)
            self.run.lamp.pump()

    def mark(self, name, timeout_s=10):
        """Waits for the mark name, the next one; returns its (ms, detail)."""
        got, at, detail = self.next_mark(timeout_s)
        if got != name:
            raise DriverError("Ardour marked %s %s where %s was due" % (got, detail, name))
        return at, detail

    def ask(self, command):
        with open(self.commands, "a") as f:
            f.write(command + "\n")

    def do(self, command, timeout_s=10):
        """Asks Ardour for a step; returns its mark's (ms, detail)."""
        self.ask(command)
        return self.mark(command.split(" ", 1)[0], timeout_s)

    def wait(self, timeout_s):
        """Ardour's exit status; past timeout_s it is ended (timeout passes SIGTERM on)."""
        try:
            return self.process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            self.process.terminate()
        try:
            return self.process.wait(10)
        except subprocess.TimeoutExpired:
            for pid in descendants(self.process.pid):
                os.kill(pid, signal.SIGKILL)
            self.process.kill()
            return self.process.wait()


#------------------------------------------------------------------------------
# One run of a scenario: its network, Ardour, the transport steps and the checks.

class Run:
    def __init__(self, fmt, bundle, lampsim, scenario, record_starts):
        self.format, self.bundle, self.lampsim = fmt, bundle, lampsim
        self.scenario, self.record_starts = scenario, record_starts
        self.work = tempfile.mkdtemp(prefix="tolvo-ardour.")
        self.children = []
        self.addresses = []
        self.threads = []
        self.exported = False           # the export was reached with its take in place
        self.failed_before_exit = []    # the checks failed before Ardour's exit was judged
        self.inserted = False           # the plug-in's code has been in Ardour's process

    def spawn(self, args, log, **kw):
        out = open(log, "w")
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
        out.close()
        self.children.append(p)
        return p

    def start_lamp(self, log, name, args):
        """Starts a lamp program and waits for its "<name> ready" line."""
        p = self.spawn(args, log)
        for _ in range(100):
            with open(log, errors="replace") as f:
                text = f.read()
            if re.search("^%s ready" % re.escape(name), text, re.M):
                print(text.splitlines()[0], flush=True)
                return p
            if p.poll() is not None:
                break
            time.sleep(0.05)
        with open(log, errors="replace") as f:
            sys.stderr.write(f.read())
        report.fail("%s did not start" % name)

    def add_address(self, address):
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)
        self.addresses.append(address)

    def cleanup(self):
        # A guard whose Ardour left without closing its session (an export run) still sends
        # its OFFs for 2 s: the next run in this namespace must not hear them.
        left = wait_no_guard(5000, now_ms())
        if left:
            report.say("lamp guards still running 5 s after the run, ended: %s" % left)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        for p in self.children:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for t in self.threads:
            t.join(15)
        # The suite's namespace is shared with the tests after this one: leave it as found.
        for address in self.addresses:
            subprocess.run(["ip", "addr", "del", address + "/32", "dev", "lo"], stderr=subprocess.DEVNULL)
        if not lamp_on_lo():    # a Wi-Fi drop cut short
            subprocess.run(["ip", "addr", "add", LAMP + "/32", "dev", "lo"], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)

    def background(self, job):
        t = threading.Thread(target=job, daemon=True)
        t.start()
        self.threads.append(t)

    #--------------------------------------------------------------------------
    # What stands on the network.

    def start_network(self):
        s = self.scenario
        self.stalls = os.path.join(self.work, "stalls.log")
        self.spawn([sys.executable, os.path.join(HERE, "stall_watch.py"), "watch", self.stalls],
                   os.path.join(self.work, "stall_watch.out"))
        self.lamp_log = os.path.join(self.work, "lamp.log")
        self.lamp_process = self.start_lamp(self.lamp_log, "lamp-sim", [
            self.lampsim, "--address", LAMP, "--config-port", "4212", "--studio", "1", "--no-color", *s.lamp])
        self.lamp = LampWatch(self.lamp_log, self.stalls)

        if s.network == "impostor":
            self.add_address("192.168.4.66")
            self.add_address("192.168.4.77")
            self.impostor_report = os.path.join(self.work, "impostor.report")
            self.impostor = self.start_lamp(os.path.join(self.work, "impostor.log"), "lamp-impostor", [
                sys.executable, os.path.join(HERE, "lamp_impostor.py"),
                "--own", "192.168.4.66", "--claimed", "192.168.4.77", "--report", self.impostor_report])
        elif s.network == "door-lamp":
            # The door's lamp starts once the plug-in has connected to the first, so the first
            # is the one it found (and the checks follow); from then on both announce studio 1.
            self.add_address("192.168.4.2")
            self.door_log = os.path.join(self.work, "door-lamp.log")

            def start_door(line):
                if "STUDIO?" in line:
                    self.lamp.on_line = None
                    self.spawn([self.lampsim, "--address", "192.168.4.2", "--config-port", "4212",
                                "--studio", "1", "--announce-ms", "2000", "--no-color"], self.door_log)
            self.lamp.on_line = start_door

    #--------------------------------------------------------------------------
    # What the driver does to the machine mid-run.

    def scan(self):
        """A plug-in scan, as a host's rescan would run one: the scanner makes and destroys an
        instance in a process of its own, with the lamp's address already saved."""
        self.scan_answer = "not finished"

        def job():
            r = subprocess.run(["bash", "-c", COMMON + 'ardour_scan "$1"', "scan", self.bundle],
                               capture_output=True, text=True)
            tail = " ".join((r.stdout + r.stderr).strip().splitlines()[-3:])
            self.scan_answer = "ok" if r.returncode == 0 else "failed: " + tail
        self.background(job)

    def freeze(self):
        """Ardour frozen whole for 2.5 s, 1 s from now, as a machine that stalls would; the
        freeze goes to the stall log."""
        def job():
            time.sleep(1)
            # The host, not its lamp guard (a process of its own, which watches it).
            guards = guard_pids()
            pids = [p for p in descendants(self.ardour.process.pid) if p not in guards]
            if pids:
                subprocess.run([sys.executable, os.path.join(HERE, "stall_watch.py"), "freeze", self.stalls,
                                "2500", *map(str, pids)])
        self.background(job)

    def drop_network(self):
        """The lamp's address leaves the namespace's network for 11 s: every send to it fails
        at once while its socket stays open."""
        subprocess.run(["ip", "addr", "del", LAMP + "/32", "dev", "lo"], check=True)

        def job():
            time.sleep(11)
            subprocess.run(["ip", "addr", "add", LAMP + "/32", "dev", "lo"], check=True)
            report.say("the lamp's network was away for 11 s")
        self.background(job)
        return not lamp_on_lo()

    #--------------------------------------------------------------------------
    # The session, step by step.

    def setup(self):
        a, fmt = self.ardour, self.format
        checks = (("backend", "Dummy audio backend selected"), ("session", "session created"),
                  ("plugin", "plug-in found by Ardour as " + fmt), ("inserted", "plug-in inserted on the track"),
                  ("idle-instance", "second instance inserted on a second track"),
                  ("idle-off", "second track switched off"),
                  ("switch", "manual switch found among the plug-in's controls"), ("armed", "track record-armed"))
        inserted = None
        for name, text in checks:
            # Ardour starts, and scans its plug-ins, before the first mark.
            got, at, detail = a.next_mark(90 if name == "backend" else 30)
            if got == "gave-up":
                raise DriverError("Ardour gave up the session")
            if got != name:
                raise DriverError("Ardour marked %s where %s was due" % (got, name))
            report.check(detail == "yes", text)
            if name == "plugin":
                self.inserted = True    # from here on Ardour may have loaded the plug-in
            if name == "inserted":
                inserted = at
        a.mark("ready")
        return inserted

    def discovery(self, inserted):
        """With no lamp known, the plug-in probes the setup address; the lamp answers with its
        address, and on connect the plug-in asks for brightness, mode and studio. Where the lamp
        also announces itself, the plug-in may find it that way before its first probe: then
        only the queries are certain."""
        lamp = self.lamp
        if self.scenario.found_by_probe:
            delay = lamp.wait_for(inserted, 10000,
                                  lambda port, message: port is not None and message.startswith("PING"))
            report.check(delay is not None,
                         "lamp probed" + (" %d ms after insertion" % delay if delay is not None else ""))
        delay = lamp.wait_for(inserted, 10000, lambda port, message: port is not None and message.startswith("STUDIO?"))
        report.check(delay is not None, "plug-in connected and queried the lamp" + (
            " (%d ms after insertion)" % delay if delay is not None else ""))
        # A few stopped blocks: the lamp must not light before the transport runs.
        lamp.expect_no_change("stopped", 1000)

    def take(self):
        """Plays, stops, records a take (a scan, and the scenario's faults, in it), ends the
        take and stops. From here the lamp must show exactly: rolling, off, recording,
        (playing,) off."""
        a, lamp, s = self.ardour, self.lamp, self.scenario
        rolling = "PLAY" if self.format == "vst3" else "REC"   # LV2 never reports recording
        changes_from = len(lamp.changes)
        lamp.repeat_gaps = []

        t, _ = a.do("roll")
        lamp.expect("playing", t, rolling, 5600, 300)
        lamp.check_repeats("playing", 1)

        t, _ = a.do("stop")
        lamp.expect("stopped", t, "OFF", 1000, 700)

        t, _ = a.do("record")
        if lamp.expect("recording", t, "REC", 6000, 300):
            scanning = self.format == "vst3"
            if scanning:
                self.scan()
            freezing = "freeze" in s.take
            if freezing:
                self.freeze()
            hold_from = now_ms()
            # The freeze starts 1 s into the hold and lasts 2.5 s: the hold goes on 2.5 s
            # after it, to see what Ardour's waking sends.
            lamp.expect_no_change("recording, a plug-in scan running" + (", Ardour frozen" if freezing else ""),
                                  6500 if freezing else 6000)
            if freezing:
                frozen = stalled_ms(self.stalls, MONO_CLOCK, hold_from, now_ms())
                report.check(frozen >= 2400, "Ardour frozen whole for %d ms mid-take (at least 2400 ms)" % frozen)
            if "bypass" in s.take:
                # The mixer strip's switch: the host calls the plug-in's bypassed processing
                # instead, where the transport is still there to be read.
                _, state = a.do("bypass")
                if report.check(state == "disabled", "plug-in switched off mid-take (the insert reports %s)" % state):
                    lamp.expect_no_change("recording, plug-in switched off", 2000)
                _, state = a.do("unbypass")
                report.check(state == "enabled", "plug-in switched on again")
                lamp.expect_no_change("recording, plug-in on again", 1000, "REC")
            lamp.check_repeats("recording", 2)
            if scanning:
                report.check(self.scan_answer == "ok",
                             "plug-in scanner ran and finished inside the take (%s)" % self.scan_answer)
            guards = guard_pids()
            report.check(len(guards) == 1 and parent_of(guards[0]) in descendants(self.ardour.process.pid),
                         "one lamp guard runs, Ardour's (%d found)" % len(guards))
        _, recording = a.do("recording?")
        report.check(recording == "yes", "Ardour is recording")

        # The take ends while the transport keeps rolling.
        t, ended = a.do("end-take")
        ended = ended == "ok"
        if ended and rolling == "REC":
            lamp.expect_no_change("recording ended, still rolling", 1000)
        elif ended:
            lamp.expect("recording ended, still rolling", t, "PLAY", 1000, 700)

        off_bound_ms = 700
        if s.stop == "wifi-drop":
            report.check(self.drop_network(), "the lamp's network dropped as the take stopped")
            off_bound_ms = 11000 + 2000   # back after 11 s, then one retry period at most (1 s), and slack
        t, _ = a.do("stop")
        lamp.expect("stopped again", t, "OFF", 1000, off_bound_ms)

        if "export" in s.after:
            self.export()

        seen = lamp.changes[changes_from:]
        wanted = [rolling, "OFF", "REC"] + (["PLAY"] if ended and rolling != "REC" else []) + ["OFF"]
        report.check(seen == wanted, "the lamp showed %s while the second instance sat on a switched-off track "
                     "(wanted %s)" % (", ".join(seen), ", ".join(wanted)))

    def export(self):
        """An export renders the session offline (Ardour freewheels, faster than real time)
        with the transport rolling over the take: no real-time instance is playing, so the lamp
        stays dark from the export's start until 2 s after its end."""
        folder = os.path.join(self.work, "export")
        os.makedirs(folder)
        self.ardour.ask("export " + folder)
        _, end_sample = self.ardour.mark("export-range")
        end_sample = int(end_sample)
        self.exported = report.check(end_sample >= 10 * 48000,
                                     "the session holds the take to export (%.1f s)" % (end_sample / 48000))
        _, detail = self.ardour.mark("export", 60)
        exported, export_ms = detail.split()
        export_ms = float(export_ms)
        written = sorted((name, os.path.getsize(os.path.join(d, name))) for d, _, names in os.walk(folder)
                         for name in names if name.startswith("tolvo-export"))
        written = [w for w in written if w[1] > 0]
        file = "%s %d bytes" % written[0] if written else None
        report.check(exported == "true" and file is not None and export_ms < end_sample / 48,
                     "session exported offline: %.1f s in %d ms (%s)"
                     % (end_sample / 48000, export_ms, file or "no file written"))
        self.lamp.expect_no_change("exported, and 2 s after", 2000)

    def measure(self, starts):
        """N record starts, each timed from the roll to "REC" in the lamp's log."""
        a, lamp = self.ardour, self.lamp
        lamp.poll_s = 0.001
        delays = []
        for _ in range(starts):
            t, _ = a.do("record")
            delay = lamp.wait_for(t, 2000, lambda port, message: port == STATE_PORT and message == "REC")
            a.do("stop")
            if delay is not None:
                delays.append(delay)
            # Back to OFF (the recording hold, then the change) before the next start.
            lamp.wait_for(now_ms(), 2000, lambda port, message: port == STATE_PORT and message == "OFF")
            time.sleep(0.1)
        delays.sort()
        if delays:
            def at(q):
                return delays[max(0, math.ceil(q * len(delays)) - 1)]
            report.say("record starts %d of %d: roll to REC median %.1f ms, p99 %.1f ms, max %.1f ms"
                       % (len(delays), starts, at(0.5), at(0.99), delays[-1]))
        report.check(len(delays) == starts, "every record start reached the lamp (%d of %d)" % (len(delays), starts))

    def switches_and_removal(self):
        a, lamp = self.ardour, self.lamp
        t, _ = a.do("switch-on")
        lamp.expect("manual switch on", t, "REC", 1000)
        t, _ = a.do("switch-off")
        lamp.expect("manual switch off", t, "OFF", 1000)
        # Removed while the switch holds the lamp on: only the plug-in going away can turn the
        # lamp off now.
        t, _ = a.do("switch-on")
        lamp.expect("manual switch on again", t, "REC", 300)
        t, _ = a.do("remove")
        lamp.expect("plug-in removed", t, "OFF", 500)

    def close_mid_take(self):
        """The project closed mid-take: a new instance on the armed track (it finds the lamp
        through the settings file) records, the lamp is made to lose the next OFF, and the
        session closes. Closing destroys the process's last instances (the one on the
        switched-off track too), and the OFF that goes then is lost: only a repeat of it
        darkens the lamp."""
        a, lamp = self.ardour, self.lamp
        _, inserted = a.do("new-instance")
        report.check(inserted == "yes", "a new instance inserted on the armed track")
        t, _ = a.do("record")
        if not lamp.expect("new instance recording", t, "REC", 1000, 3000):
            a.do("close")
            a.mark("closed", 60)
            return

        # lamp-sim arms the loss on SIGUSR1 and says so in its log.
        self.lamp_process.send_signal(signal.SIGUSR1)
        lamp.wait_for(now_ms(), 3000,
                      lambda port, message: port is None and lamp.note("^lamp-sim: armed: ") is not None)
        armed = lamp.note("^lamp-sim: armed: ")
        report.check(armed is not None and lamp.note("^lamp-sim: lost") is None,
                     "the lamp set to lose the next OFF" + ("" if armed else " (never armed)"))

        t, _ = a.do("close")
        closed, _ = a.mark("closed", 60)
        close_ms = closed - t
        # The lost OFF, then one that arrives; timed on the lamp's clock from the lost one.
        lost_pattern = r"^lamp-sim: lost on purpose: REC:0 on :%d " % STATE_PORT
        lamp.wait_for(t, close_ms + 3000, lambda port, message:
                      port == STATE_PORT and message == "OFF" and lamp.note(lost_pattern) is not None)
        lost = lamp.note(lost_pattern)
        report.check(lost is not None, "session closed mid-take (in %d ms): the lamp lost its first OFF (%s)"
                     % (close_ms, lost or "nothing lost"))
        if lost:
            m = re.search(r"at (\d+:\d+:\d+\.\d+)$", lost)
            lost_at = line_ms(m.group(1)) if m else None
            arrived_at = lamp.last_state_ms if lamp.light == "OFF" else None
            gap = None
            if lost_at is not None and arrived_at is not None and arrived_at >= lost_at:
                gap = arrived_at - lost_at
            stalled = stalled_ms(self.stalls, LAMP_CLOCK, lost_at, arrived_at) if gap is not None else 0
            report.check(gap is not None and gap - stalled <= 1000,
                         "after the lost OFF another reached the lamp within 1000 ms"
                         + (" (%d ms later%s)" % (gap, ", %d ms of it a stall" % stalled if stalled > 0 else "")
                            if gap is not None else " (none did)"))
        if lamp.light == "OFF":
            lamp.expect_no_change("session closed", 1000)
        report.check(lamp.light == "OFF", "the lamp ends dark (shows %s)" % lamp.light)
        left = wait_no_guard(5000, closed)
        report.check(not left, "no lamp guard left 5 s after the session closed (%s)" % (left or "none"))

    def session(self):
        s = self.scenario
        inserted = self.setup()
        self.discovery(inserted)
        if s.crash:
            self.crash_take()
            return
        self.take()
        if "export" in s.after:
            # The run ends here without closing the session: the exporter must never be
            # destroyed (see ardour_session.lua).
            self.ardour.do("leave")
        elif self.record_starts > 0 and "switches" in s.after:
            self.measure(self.record_starts)
            # After many takes made this way Ardour 7.3's own Route::remove_processor has
            # crashed removing the plug-in: a measuring run ends here.
            self.close()
        else:
            # The Wi-Fi run ends with the take: after the network has gone and come back,
            # Ardour 7.3's own Route::remove_processor has crashed (in Ardour, not in the
            # plug-in: seen under gdb).
            if "switches" in s.after:
                self.switches_and_removal()
            if "close-mid-take" in s.after:
                self.close_mid_take()
                self.ardour.do("quit")
            else:
                if "remove" in s.after:
                    self.ardour.do("save")
                self.close()

    def the_guard(self):
        """The one lamp guard, and Ardour's process that started it (its parent)."""
        guards = guard_pids()
        host = parent_of(guards[0]) if len(guards) == 1 else None
        ok = host is not None and host in descendants(self.ardour.process.pid)
        report.check(ok, "one lamp guard runs, started by Ardour (%d found%s)" % (
            len(guards), ", parent %s" % host if guards else ""))
        return (guards[0], host) if ok else (None, None)

    def check_host_child(self, guard):
        """A child of Ardour's own, started after the guard (under VST3 a plug-in scan, as
        a host's rescan runs one) holds no end of the guard's channel, and starts no guard."""
        ends = channel_ends(guard)
        report.check(len(ends) == 2, "the guard's channel found (%s)" % ", ".join(sorted(ends)))
        pid_file = os.path.join(self.work, "child.pid")
        command = "sleep 2; sleep 1"
        if self.format == "vst3":
            scanner = subprocess.run(["bash", "-c", COMMON + 'echo "$ardour_scanner"'],
                                     capture_output=True, text=True).stdout.strip()
            command = "LD_LIBRARY_PATH='%s' '%s' -f -q '%s'; sleep 2" % (os.path.dirname(scanner), scanner, self.bundle)
        _, started = self.ardour.do("child %s %s" % (pid_file, command))
        child = None
        for _ in range(40):
            try:
                with open(pid_file) as f:
                    child = int(f.read().strip())
                break
            except (OSError, ValueError):
                time.sleep(0.05)
        seen, holding = set(), []
        until = now_ms() + 1500
        while child is not None and now_ms() < until:
            for p in [child] + descendants(child):
                seen.add(p)
                if sockets_of(p) & ends:
                    holding.append(p)
            time.sleep(0.05)
            self.lamp.pump()
        report.check(started == "yes" and len(seen) >= 2 and not holding,
                     "Ardour's children started after the guard (%d processes%s) hold no end of its channel%s"
                     % (len(seen), ", a plug-in scan" if self.format == "vst3" else "",
                        " (held by %s)" % holding if holding else ""))
        report.check(guard_pids() == [guard], "Ardour's child started no lamp guard")

    def crash_take(self):
        """A take that Ardour does not live through (or, stopped, sleeps through)."""
        a, lamp, s = self.ardour, self.lamp, self.scenario
        t, _ = a.do("record")
        if not lamp.expect("recording", t, "REC", 500, 300):
            return
        guard, host = self.the_guard()
        if guard is not None:
            self.check_host_child(guard)
        else:
            # Without a guard the fault is still done: what the lamp then shows is the point.
            host = next((p for p in descendants(self.ardour.process.pid) if b"luasession" in command_line(p)), None)
            if not report.check(host is not None, "Ardour's process found"):
                return
        lamp.expect_no_change("recording", 500)

        if s.crash == "stop":
            self.stop_whole(guard, host)
            return

        if s.crash == "sigint":
            group = os.getpgid(host)
            if not report.check(group != os.getpgid(0), "Ardour runs in a process group of its own"):
                return
            t = now_ms()
            os.killpg(group, signal.SIGINT)
            what = "Ardour's process group sent SIGINT mid-take"
        else:
            t = now_ms()
            os.kill(host, signal.SIGKILL if s.crash == "kill" else signal.SIGSEGV)
            what = "Ardour %s mid-take" % ("killed (SIGKILL)" if s.crash == "kill" else "crashed (SIGSEGV, no core dump)")
        lamp.expect(what, t, "OFF", 2000, 1000)
        left = wait_no_guard(5000, t)
        report.check(not left, "no lamp guard left 5 s after (%s)" % (left or "none"))

    def stop_whole(self, guard, host):
        """Ardour stopped whole past the guard's threshold mid-take, then let go on."""
        a, lamp = self.ardour, self.lamp
        t = now_ms()
        os.kill(host, signal.SIGSTOP)
        try:
            others = []
            delay = lamp.wait_for(t, GUARD_STOPPED_AFTER_MS + 3000,
                                  lambda port, message: port == STATE_PORT and message == "OFF",
                                  lambda message: others.append(message) if message not in ("REC", "OFF") else None)
            # The guard counts from the last heartbeat, which came up to one beat (100 ms)
            # before the stop.
            report.check(delay is not None and not others
                         and GUARD_STOPPED_AFTER_MS - GUARD_BEAT_MS - 50 <= delay <= GUARD_STOPPED_AFTER_MS + 1000,
                         "Ardour stopped whole (SIGSTOP) mid-take: OFF once the guard's %d ms passed (%s)"
                         % (GUARD_STOPPED_AFTER_MS, "after %d ms" % delay if delay is not None else "never"))
            # Stopped a while longer: the guard's repeats end, and it waits.
            lamp.expect_no_change("Ardour still stopped", max(0, int(t + GUARD_STOPPED_AFTER_MS + 4000 - now_ms())), "OFF")
        finally:
            os.kill(host, signal.SIGCONT)
        t = now_ms()
        lamp.expect("Ardour going on (SIGCONT), the take too", t, "REC", 6000, 1000)
        report.check(guard is not None and guard_pids() == [guard], "the same lamp guard still runs")
        _, recording = a.do("recording?")
        report.check(recording == "yes", "Ardour is still recording")
        t, _ = a.do("stop")
        lamp.expect("take stopped", t, "OFF", 1000, 700)
        self.ardour.do("close")
        closed, _ = self.ardour.mark("closed", 60)
        left = wait_no_guard(5000, closed)
        report.check(not left, "no lamp guard left 5 s after the session closed (%s)" % (left or "none"))
        self.ardour.do("quit")

    def close(self):
        self.ardour.do("close")
        self.ardour.mark("closed", 60)
        self.ardour.do("quit")

    #--------------------------------------------------------------------------
    # After Ardour: what the others on the network saw.

    def check_impostor(self):
        self.impostor.terminate()
        for _ in range(100):
            if os.path.exists(self.impostor_report) and os.path.getsize(self.impostor_report) > 0:
                break
            time.sleep(0.05)
        if not report.check(os.path.exists(self.impostor_report) and os.path.getsize(self.impostor_report) > 0,
                            "the impostor wrote its report"):
            return
        with open(self.impostor_report) as f:
            text = f.read()
        for line in text.splitlines()[:3]:
            report.say("impostor " + line)
        numbers = dict(re.findall(r"^(targets|heard) (\d+)$", text, re.M))
        report.check(int(numbers.get("targets", 0)) >= 1, "the impostor found the plug-in's sockets")
        if not report.check(numbers.get("heard") == "0", "the claimed address heard nothing from the plug-in"):
            sys.stderr.write(text)
        settings = os.path.join(os.environ["HOME"], ".Korbelin", "Korbelin.settings")
        try:
            with open(settings) as f:
                saved = f.read()
        except OSError as e:
            saved = str(e)
        if not report.check('<VALUE name="ip" val="192.168.4.1"/>' in saved,
                            "the settings file keeps the real lamp's address 192.168.4.1"):
            sys.stderr.write(saved + "\n")

    def check_two_lamps(self):
        room = lamp_changes(self.lamp_log)
        door = lamp_changes(self.door_log) if os.path.exists(self.door_log) else []
        report.say("room lamp: " + " ".join(room))
        report.say("door lamp: " + " ".join(door))
        report.check("REC" in door, "the door's lamp showed REC")
        report.check(room == door, "the two lamps of the studio saw the same changes")

    #--------------------------------------------------------------------------

    def play(self, runner):
        """One run; returns Ardour's exit status."""
        self.start_network()
        self.ardour = Ardour(self, runner, self.bundle, 120 + 3 * self.record_starts)
        started = time.monotonic()
        stuck = False
        died_after_export = None
        try:
            self.session()
        except DriverError as e:
            what = "Ardour did what it was asked: %s" % e
            report.check(False, what)
            stuck = True
            if self.exported and self.ardour.process.poll() is not None:
                died_after_export = what
        status = self.ardour.wait(5 if stuck else 30)
        # Waited for before its answer is judged.
        for t in self.threads:
            t.join(15)
        report.say("%s session took %d ms, runner exit status %d" % (
            self.format, (time.monotonic() - started) * 1000, status))
        stalls = []
        with open(self.stalls) as f:
            for line in f:
                v = [int(n) for n in line.split()]
                if len(v) == 4:
                    stalls.append(v[1] - v[0])
        if stalls:
            report.say("stalls noted (the machine's, or a freeze of Ardour): %d ms in %d stalls, the longest %d ms"
                       % (sum(stalls), len(stalls), max(stalls)))
        self.failed_before_exit = [f for f in report.failures if f != died_after_export]
        # A crash on the way out (the plug-in is destroyed there too) fails as much as a wrong
        # lamp state.
        crash = self.scenario.crash
        if crash in ("kill", "segv"):
            report.check(status != 0, "Ardour died (exit status %d)" % status)
        elif crash == "sigint":
            report.say("Ardour ended after SIGINT with exit status %d" % status)
        else:
            report.check(status == 0, "Ardour ended cleanly (exit status %d)" % status)
        if self.scenario.network == "impostor":
            self.check_impostor()
        elif self.scenario.network == "door-lamp":
            self.check_two_lamps()
        if not report.ok():
            with open(self.ardour.out, errors="replace") as f:
                sys.stderr.write("---- Ardour's own output ----\n" + "".join(f.readlines()[-40:]))
        return status


#------------------------------------------------------------------------------

COMMON = ('source "%s/report.sh" ardour_driver; source "%s/ardour_common.sh"; ardour_find_tools; '
          % (HERE, HERE))


def ardour_common(*args):
    """A function of ardour_common.sh (shared with the other Ardour scripts); its output."""
    r = subprocess.run(["bash", "-c", COMMON + '"$@"', "ardour_common", *args], stdout=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit(r.returncode)
    return r.stdout


def lamp_on_lo():
    out = subprocess.run(["ip", "-o", "addr", "show", "dev", "lo"], capture_output=True, text=True).stdout
    return (" %s/" % LAMP) in out


def descendants(pid):
    """The processes under pid (Ardour's, under timeout), found by their parents."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children[ppid].append(int(entry))
    found, todo = [], list(children[pid])
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children[p])
    return found


def guard_pids():
    """The lamp guards running (zombies have no command line and are not counted)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv0 = f.read().split(b"\0", 1)[0]
            except OSError:
                continue
            if os.path.basename(argv0) == GUARD:
                found.append(int(entry))
    return found


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def sockets_of(pid):
    held = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:"):
                held.add(target)
    except OSError:
        pass
    return held


def channel_ends(guard):
    """Both ends of a guard's channel, as "socket:[inode]": its descriptor 3 and that
    socket's peer (ss names it)."""
    try:
        own = os.readlink("/proc/%d/fd/3" % guard)
    except OSError:
        return set()
    inode = own[len("socket:["):-1]
    out = subprocess.run(["ss", "-x", "-a", "-n"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 8 and f[5] == inode:
            return {own, "socket:[%s]" % f[7]}
    return {own}


def wait_no_guard(within_ms, since):
    """Waits until no guard runs, at most within_ms from since; the ones left."""
    while True:
        left = guard_pids()
        if not left or now_ms() - since > within_ms:
            return left
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("format", choices=("vst3", "lv2"))
    parser.add_argument("artefacts")
    parser.add_argument("lampsim")
    parser.add_argument("scenario", nargs="?", default="plain", choices=sorted(SCENARIOS))
    parser.add_argument("--record-starts", type=int, default=int(os.environ.get("TOLVO_RECORD_STARTS", "0")))
    args = parser.parse_args()
    scenario = SCENARIOS[args.scenario]
    global report

    r = subprocess.run(["bash", "-c", 'source "$0"; isolation_require ardour_driver',
                        os.path.join(HERE, "..", "..", "scripts", "isolation.sh")])
    if r.returncode != 0:
        sys.exit(r.returncode)
    if not lamp_on_lo():
        report.fail("%s is not on lo" % LAMP)
    if not os.access(args.lampsim, os.X_OK):
        report.fail("no lamp-sim at %s" % args.lampsim)
    runner = shutil.which("ardour7-lua")
    if runner is None:
        ardour_common("true")   # says what is missing
    # Ardour maps the bundle's folder to a URI: a relative one is refused.
    bundle = ardour_common("ardour_bundle", args.format, os.path.abspath(args.artefacts)).strip()

    # One more run is allowed where Ardour died by a signal before it had loaded the plug-in
    # (Ardour 7.3 has crashed so while creating a session): nothing of the plug-in ran.
    for attempt in range(1, max(scenario.attempts, 2) + 1):
        report = Report("ardour_driver")
        run = Run(args.format, bundle, args.lampsim, scenario, args.record_starts)
        # A home of the run's own: Ardour's configuration and plug-in cache, and the plug-in's
        # settings file, start empty, so the plug-in discovers the lamp from scratch.
        home = os.path.join(run.work, "home")
        os.makedirs(home)
        os.environ.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache",
                          XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state")
        try:
            scan = ["bash", "-c", COMMON + 'ardour_scan "$1"', "scan", run.bundle]
            if args.format == "vst3" and subprocess.run(scan).returncode:
                report.fail("ardour-vst3-scanner failed on %s" % run.bundle)
            if args.format == "vst3":
                report.check(not guard_pids(), "the plug-in scan before Ardour started no lamp guard")
            status = run.play(runner)
        finally:
            run.cleanup()
        # Ardour 7.3 has died by a signal once its exporter ran (seen under gdb: the exporter's
        # port channels freed twice). Such a run, with every check before it passed, is run again.
        died = status < 0 or status >= 128
        if died and not run.inserted and attempt == 1:
            report.say("attempt 1: Ardour died by signal %d before it loaded the plug-in; running the session again"
                       % (-status if status < 0 else status - 128))
            continue
        if died and run.exported and not run.failed_before_exit and attempt < scenario.attempts:
            report.say("attempt %d: Ardour died by signal %d after its export, every check before passed; "
                       "running the session again" % (attempt, -status if status < 0 else status - 128))
            continue
        if died and run.exported and not run.failed_before_exit:
            report.say("Ardour died after its export in every attempt")
        report.finish()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Plays the built LV2 bundle in LV2 hosts other than Ardour and judges what the lamp received.

Each host runs on a JACK server of the run's own (the dummy backend: no sound card), the
transport driven from here with jack_transport, and the lamp simulator stands at the lamp's
setup address. The hosts tell the plug-in the transport as they see fit:
  jalv      (jalv 1.6.6, headless) only when the JACK transport changes: play, stop, locate.
  qtractor  (Qtractor 0.9.31, on a virtual display) when the beat changes, so once per beat
            while rolling; at a stop it stops running the track's plug-ins. The session file
            is written here (one audio track, armed, the plug-in on it) at the tempo asked,
            and a real take is recorded through its Record action.
  muse      (MusE 4.1.0, no GUI) in every cycle.

In each: the plug-in finds the lamp; the lamp stays dark while stopped, shows REC without a
break from play to stop (a locate in the roll included), and goes dark after the stop: within
2 s where the host tells the stop, within 3.5 s where it stops calling the plug-in (the
plug-in's silence rule, 1.5 s). The delays measured are in the checks' text.

usage: lv2_hosts_driver.py jalv|qtractor|muse <plug-in artefacts folder> <lamp-sim program>
                           [--bpm N]

Must run inside the private network namespace of scripts/isolated: the plug-in probes
192.168.4.1, which only there is a local address.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ardour_driver  # noqa: E402  (the lamp's log, read as it grows, and its checks)
from ardour_driver import LampWatch, lamp_on_lo, now_ms, descendants  # noqa: E402
from report import Report  # noqa: E402

LAMP = ardour_driver.LAMP
LV2_URI = ardour_driver.LV2_URI

report = Report("lv2_hosts_driver")
ardour_driver.report = report   # LampWatch's checks report here

# Bounds a loaded machine cannot break; the product's own figures are 0.1 s to light and
# 0.5 s to go dark after a stop it is told, 1.6 s after the host stops calling it.
LIGHT_MS = 2000
TOLD_STOP_MS = 2000
SILENT_STOP_MS = 3500


class HostError(Exception):
    """The host did not come up, or did not do what it was asked."""


def need(program, package):
    path = shutil.which(program)
    if path is None:
        report.fail("%s not found (Debian package %s; scripts/bootstrap installs it)" % (program, package))
    return path


class Run:
    def __init__(self, host, bundle_dir, lampsim, bpm):
        self.host, self.bundle_dir, self.lampsim, self.bpm = host, bundle_dir, lampsim, bpm
        self.work = tempfile.mkdtemp(prefix="tolvo-%s." % host)
        self.children = []
        # A JACK server of the run's own: its sockets live in /dev/shm, outside the namespace.
        self.env = dict(os.environ, JACK_DEFAULT_SERVER="tolvo-%s-%d" % (host, os.getpid()),
                        JACK_NO_START_SERVER="1", LV2_PATH=bundle_dir)
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        self.env.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache",
                        XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state")

    def spawn(self, args, log, stdin=subprocess.DEVNULL, **kw):
        out = open(os.path.join(self.work, log), "w")
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=stdin, env=kw.pop("env", self.env),
                             **kw)
        out.close()
        self.children.append(p)
        return p

    def log(self, name, lines=30):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def cleanup(self):
        # Qtractor ignores SIGTERM: whatever outlives it is ended for good.
        for p in reversed(self.children):
            if p.poll() is None:
                for pid in descendants(p.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                p.kill() if getattr(p, "hard_kill", False) else p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    #--------------------------------------------------------------------------
    # What stands around the host: the lamp, the machine's stalls, the JACK server.

    def start(self):
        self.stalls = os.path.join(self.work, "stalls.log")
        self.spawn([sys.executable, os.path.join(HERE, "stall_watch.py"), "watch", self.stalls], "stall_watch.out")
        lamp_log = os.path.join(self.work, "lamp.log")
        lamp = self.spawn([self.lampsim, "--address", LAMP, "--config-port", "4212", "--studio", "1", "--no-color"],
                          "lamp.log")
        for _ in range(100):
            if re.search("^lamp-sim ready", self.log("lamp.log"), re.M):
                break
            if lamp.poll() is not None:
                break
            time.sleep(0.05)
        if not re.search("^lamp-sim ready", self.log("lamp.log"), re.M):
            report.fail("lamp-sim did not start:\n" + self.log("lamp.log"))
        self.lamp = LampWatch(lamp_log, self.stalls)

        self.jackd = self.spawn([need("jackd", "jackd2"), "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "512"],
                                "jackd.log")
        if subprocess.run([need("jack_wait", "jackd2"), "-w", "-t", "10"], env=self.env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            raise HostError("the JACK server did not come up:\n" + self.log("jackd.log"))

    def transport(self, command):
        """Tells the JACK transport to play, stop or locate; returns the moment it was told."""
        at = now_ms()
        r = subprocess.run([need("jack_transport", "jackd2")], input=command + "\nquit\n", env=self.env,
                           capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise HostError("jack_transport %s failed: %s" % (command, r.stdout + r.stderr))
        return at

    def jack_clients(self):
        r = subprocess.run([need("jack_lsp", "jackd2")], env=self.env, capture_output=True, text=True, timeout=10)
        return r.stdout

    #--------------------------------------------------------------------------
    # The hosts.

    def start_jalv(self):
        # jalv reads commands from its standard input and ends at its end: it stays open.
        p = self.spawn([need("jalv", "jalv"), "-n", "tolvo", LV2_URI], "host.log", stdin=subprocess.PIPE)
        self.host_process = p

    def start_display(self):
        """A virtual display of the run's own, its number told by Xvfb itself."""
        read_end, write_end = os.pipe()
        self.spawn([need("Xvfb", "xvfb"), "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                    "tcp"], "xvfb.log", pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise HostError("Xvfb did not start:\n" + self.log("xvfb.log"))
        self.display = ":" + number

    def start_qtractor(self):
        qtractor = need("qtractor", "qtractor")
        need("xdotool", "xdotool")
        # No /dev/snd/seq on these machines, and Qtractor starts no engine without a
        # sequencer: a stand-in of our own (tests/e2e/alsa_seq_standin.c), preloaded into
        # Qtractor alone. It has no MIDI, which this session does not use.
        standin = os.path.join(self.work, "alsa_seq_standin.so")
        r = subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", standin, os.path.join(HERE, "alsa_seq_standin.c"),
                            "-lasound"], capture_output=True, text=True)
        if r.returncode != 0:
            report.fail("the ALSA sequencer stand-in did not compile (needs cc and libasound2-dev):\n" + r.stderr)

        self.session_dir = os.path.join(self.work, "session")
        os.makedirs(self.session_dir)
        session = os.path.join(self.session_dir, "tolvo.qts")
        with open(session, "w") as f:
            f.write(QTRACTOR_SESSION % {"dir": self.session_dir, "bpm": self.bpm, "uri": LV2_URI})

        self.start_display()
        env = dict(self.env, DISPLAY=self.display, LD_PRELOAD=standin)
        p = self.spawn([qtractor, session], "host.log", env=env)
        p.hard_kill = True
        self.host_process = p

    def qtractor_window(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Qtractor"],
                           env=dict(self.env, DISPLAY=self.display), capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def qtractor_record(self):
        """Qtractor's Record action, as a user reaches it: the red button of its transport
        toolbar (where a fresh configuration on this display size puts it; the take file
        afterwards shows that it was pressed). It has no key of its own."""
        window = self.qtractor_window()
        if window is None:
            raise HostError("no Qtractor window on the display")
        env = dict(self.env, DISPLAY=self.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
        subprocess.run(["xdotool", "mousemove", "--sync", "274", "77", "click", "1"], env=env, check=True)
        return now_ms()

    def takes(self):
        return sorted(n for n in os.listdir(self.session_dir) if n.lower().endswith((".wav", ".ogg", ".flac")))

    def start_muse(self):
        muse = need("muse", "muse")
        song = os.path.join(self.work, "tolvo.med")
        with open(song, "w") as f:
            f.write(MUSE_SONG % {"uri": LV2_URI})
        self.start_display()
        p = self.spawn([muse, "-j", "-J", "-F", song], "host.log", env=dict(self.env, DISPLAY=self.display))
        self.host_process = p

    #--------------------------------------------------------------------------
    # The run, step by step.

    def discovery(self, started):
        delay = self.lamp.wait_for(started, 30000, lambda port, message: port is not None and message.startswith("STUDIO?"))
        report.check(delay is not None, "%s: plug-in found the lamp and queried it%s" % (
            self.host, " (%d ms after the host started)" % delay if delay is not None else ""))
        if delay is None:
            raise HostError("the plug-in never reached the lamp")
        # A few stopped blocks: the lamp must not light before the transport runs.
        self.lamp.expect_no_change("%s, stopped" % self.host, 2000)

    def roll(self, what, locate=True):
        """Play, hold (a locate in it), stop; the lamp must follow each step and show nothing else."""
        host, lamp = self.host, self.lamp
        t = self.transport("play")
        if lamp.expect("%s, %s" % (host, what), t, "REC", 3000, LIGHT_MS):
            if locate:
                self.transport("locate 48000")
                lamp.expect_no_change("%s, %s, located to 1 s" % (host, what), 3500, "REC")
            else:
                lamp.expect_no_change("%s, %s" % (host, what), 3500, "REC")
        t = self.transport("stop")
        bound = SILENT_STOP_MS if host == "qtractor" else TOLD_STOP_MS
        lamp.expect("%s, stopped after %s" % (host, what), t, "OFF", 2000, bound)
        self.transport("locate 0")

    def play(self):
        self.start()
        started = now_ms()
        getattr(self, "start_" + self.host)()
        time.sleep(0.5)
        if self.host_process.poll() is not None:
            raise HostError("%s ended at once (status %s):\n%s" % (self.host, self.host_process.returncode,
                                                                  self.log("host.log")))
        self.discovery(started)
        # MusE answers a locate mid-roll by stopping its transport for the seek (a position
        # with speed 0 for about 0.45 s, then rolling again): there the lamp would be told a
        # stop, so its roll has no locate.
        self.roll("rolling", locate=self.host != "muse")

        if self.host == "qtractor":
            before = self.takes()
            self.qtractor_record()
            time.sleep(0.5)
            self.roll("recording a take", locate=False)
            self.qtractor_record()   # Record off again
            time.sleep(1)
            after = self.takes()
            report.check(len(after) > len(before), "qtractor recorded a take (%s)" % (", ".join(after) or "no file"))

        # Nothing but repeats of OFF from here.
        self.lamp.expect_no_change("%s, stopped at the end" % self.host, 2000, "OFF")
        if self.host_process.poll() is not None:
            report.check(False, "%s kept running (ended with %s)" % (self.host, self.host_process.returncode))


#------------------------------------------------------------------------------
# What the hosts read.

# One audio track, armed, on a stereo Master bus that connects itself, the plug-in on the
# track; the JACK transport both followed and led (mode "duplex").
QTRACTOR_SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE qtractorSession>
<session version="Qtractor 0.9.31" name="tolvo">
 <properties>
  <directory>%(dir)s</directory>
  <description>Tolvo Recording Light e2e</description>
  <sample-rate>48000</sample-rate>
  <tempo>%(bpm)s</tempo>
  <ticks-per-beat>960</ticks-per-beat>
  <beats-per-bar>4</beats-per-bar>
  <beat-divisor>2</beat-divisor>
 </properties>
 <devices>
  <audio-engine>
   <audio-control>
    <transport-mode>duplex</transport-mode>
    <timebase>1</timebase>
   </audio-control>
   <audio-bus name="Master" mode="duplex">
    <monitor>0</monitor>
    <channels>2</channels>
    <auto-connect>1</auto-connect>
   </audio-bus>
  </audio-engine>
 </devices>
 <tracks>
  <track name="Take" type="audio">
   <properties>
    <input-bus>Master</input-bus>
    <output-bus>Master</output-bus>
   </properties>
   <state>
    <mute>0</mute>
    <solo>0</solo>
    <record>1</record>
    <monitor>0</monitor>
    <gain>1</gain>
    <panning>0</panning>
   </state>
   <plugins>
    <plugin type="LV2">
     <filename>%(uri)s</filename>
     <index>0</index>
     <activated>1</activated>
    </plugin>
   </plugins>
  </track>
 </tracks>
</session>
"""

# MusE's own template for a mono recording (its song format 3.3) (input, one armed wave track, output) at the
# JACK server's rate, the plug-in in the wave track's rack.
MUSE_SONG = """<?xml version="1.0"?>
<muse version="3.3">
  <song>
    <info>Tolvo Recording Light e2e</info>
    <showinfo>0</showinfo>
    <automation>0</automation>
    <cpos>0</cpos>
    <rpos>0</rpos>
    <lpos>0</lpos>
    <master>1</master>
    <loop>0</loop>
    <punchin>0</punchin>
    <punchout>0</punchout>
    <record>0</record>
    <solo>0</solo>
    <type>1</type>
    <recmode>0</recmode>
    <cycle>0</cycle>
    <click>0</click>
    <quantize>0</quantize>
    <len>460800</len>
    <follow>1</follow>
    <sampleRate>48000</sampleRate>
    <AudioOutput>
      <name>Out 1</name>
      <record>0</record>
      <mute>0</mute>
      <solo>0</solo>
      <off>0</off>
      <channels>1</channels>
      <locked>1</locked>
      <prefader>0</prefader>
      <sendMetronome>0</sendMetronome>
      <automation>0</automation>
    </AudioOutput>
    <AudioInput>
      <name>Input 1</name>
      <record>0</record>
      <mute>0</mute>
      <solo>0</solo>
      <off>0</off>
      <channels>1</channels>
      <locked>1</locked>
      <prefader>0</prefader>
      <sendMetronome>0</sendMetronome>
      <automation>0</automation>
    </AudioInput>
    <wavetrack>
      <name>Take</name>
      <record>1</record>
      <mute>0</mute>
      <solo>0</solo>
      <off>0</off>
      <channels>1</channels>
      <locked>0</locked>
      <selected>1</selected>
      <prefader>0</prefader>
      <sendMetronome>0</sendMetronome>
      <automation>0</automation>
      <plugin uri="%(uri)s" label="" channel="1">
        <on>1</on>
      </plugin>
    </wavetrack>
    <Route channel="0">
      <source name="Out 1"/>
      <dest type="1" name="system:playback_1"/>
      </Route>
    <Route channel="0">
      <source type="1" name="system:capture_1"/>
      <dest name="Input 1"/>
      </Route>
    <Route>
      <source name="Input 1"/>
      <dest name="Take"/>
      </Route>
    <Route>
      <source name="Take"/>
      <dest name="Out 1"/>
      </Route>
    <tempolist fix="500000">
      <tempo at="21474837">
      <tick>0</tick>
      <val>500000</val>
      </tempo>
      </tempolist>
    <siglist>
      <sig at="21474836">
      <tick>0</tick>
      <nom>4</nom>
      <denom>4</denom>
      </sig>
      </siglist>
    </song>
  <no_toplevels>
  </no_toplevels>
  </muse>
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host", choices=("jalv", "qtractor", "muse"))
    parser.add_argument("artefacts")
    parser.add_argument("lampsim")
    parser.add_argument("--bpm", type=float, default=120)
    args = parser.parse_args()

    r = subprocess.run(["bash", "-c", 'source "$0"; isolation_require lv2_hosts_driver',
                        os.path.join(HERE, "..", "..", "scripts", "isolation.sh")])
    if r.returncode != 0:
        sys.exit(r.returncode)
    if not lamp_on_lo():
        report.fail("%s is not on lo" % LAMP)
    if not os.access(args.lampsim, os.X_OK):
        report.fail("no lamp-sim at %s" % args.lampsim)
    bundle_dir = os.path.join(os.path.abspath(args.artefacts), "LV2")
    if not os.path.isdir(os.path.join(bundle_dir, "Tolvo Recording Light.lv2")):
        report.fail("no LV2 bundle under %s" % bundle_dir)

    run = Run(args.host, bundle_dir, args.lampsim, args.bpm)
    report.say("%s%s, JACK server %s" % (args.host, " at %g bpm" % args.bpm if args.host == "qtractor" else "",
                                         run.env["JACK_DEFAULT_SERVER"]))
    try:
        run.play()
    except HostError as e:
        report.check(False, str(e))
    finally:
        if not report.ok():
            sys.stderr.write("---- %s's own output ----\n%s---- JACK ----\n%s" % (
                args.host, run.log("host.log", 40), run.log("jackd.log", 10)))
        run.cleanup()
    report.finish()


if __name__ == "__main__":
    main()

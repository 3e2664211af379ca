#!/usr/bin/env python3
"""A studio network on a real layer-2 network, and the plug-in in Ardour on it.

Every machine is a host of its own: a network namespace held by `unshare --net sleep`,
whose one link (a veth pair) is plugged into a bridge in a namespace of its own (the
switch, with no way out). The DAW host runs Ardour with the VST3 plug-in; the lamps
(lamp-sim, tolvo-lamp) announce themselves by the subnet's broadcast; a second DAW machine
plays. The faults are made where they happen: a lamp's port on the switch set down, loss
at a lamp's input or the DAW host's (nftables), a lamp that reboots at a new address.
Each scenario checks what the lamps heard, read from their logs, against the moment Ardour
did what it was asked.

usage: studio_network.py <scenario> <work folder> <lamp-sim> <tolvo-lamp> <ardour7-lua> <e2e folder>
Started by studio_network_test.sh, which checks the isolation first and cleans up after.

Scenarios:
  outage-door     the door lamp's every datagram to the DAW host is lost for 40 s of a
                  long take: it must keep REC the whole take and hear REC:0 after it
  outage-room     the same for the room lamp at the saved address, which the door lamp
                  takes over meanwhile: the room lamp must keep REC and hear REC:0 after
  link-down       the room lamp's link down for 12 s mid-take (it must hear REC again soon
                  after it is back), and for 14 s over the stop (it must hear REC:0)
  loss            40 % of what reaches the room lamp lost: never a wrong state, REC during
                  the take, REC:0 after it
  reboot          the lamp (tolvo-lamp) reboots at a new address mid-take: it must light
                  again at once, go dark after the take, and become the saved address
  second-machine  another machine plays to the room lamp before and during this one's take:
                  this host sends no state before its take, REC through it, REC:0 after
"""
import datetime
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import Report  # noqa: E402

DAW, ROOM, DOOR, ROOM_MOVED, OTHER = "10.77.0.10", "10.77.0.11", "10.77.0.12", "10.77.0.21", "10.77.0.30"
BROADCAST = "10.77.0.255"
STATE_PORT = 4300
ANNOUNCE_MS = 2000
PAGE_PORT = 8080
SILENCE_MS = 35000      # a lamp unheard this long no longer counts as heard
CHANGE_MS = 1500        # a change of state reaches a lamp within this (10 ms clock, a loaded machine)
REPEAT_MS = 6000        # the 5 s repeat, and a second of slack for a machine shared with a build

scenario, work, lampsim, tolvolamp, runner, e2e = sys.argv[1:7]
children = []
start_day = datetime.date.today()
report = Report("studio_network")
say, check = report.say, report.check


def now_ms():
    """Milliseconds since the run's first midnight, on the clock the lamps' logs use."""
    t = datetime.datetime.now()
    return (t.date() - start_day).days * 86400000 + ((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.microsecond // 1000


def sleep_until(ms):
    left = ms - now_ms()
    if left > 0:
        time.sleep(left / 1000)


def spawn(args, log=None, **kw):
    out = open(log, "w") if log else subprocess.DEVNULL
    p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
    children.append(p)
    # The driver's trap ends whatever is listed here, should this program die first.
    with open(os.path.join(work, "pids"), "a") as f:
        f.write("%d\n" % p.pid)
    return p


def ns(pid, *args, text=None):
    r = subprocess.run(["nsenter", "-t", str(pid), "-n", *args], input=text, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s in %d: %s" % (" ".join(args), pid, r.stderr.strip()))
    return r.stdout


def holder():
    """A namespace of its own with lo only, held by a sleeping process."""
    p = spawn(["unshare", "--net", "sleep", "infinity"])
    own = os.readlink("/proc/self/ns/net")
    for _ in range(200):
        try:
            if os.readlink("/proc/%d/ns/net" % p.pid) != own:
                break
        except OSError:
            pass
        time.sleep(0.01)
    else:
        raise RuntimeError("unshare made no namespace")
    ns(p.pid, "ip", "link", "set", "lo", "up")
    # No IPv6 chatter (router solicitations, address checks) on the studio's links.
    ns(p.pid, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
    return p.pid


class Host:
    def __init__(self, name, index, address, pid):
        self.name, self.index, self.address, self.pid = name, index, address, pid
        self.port, self.link = "vp%d" % index, "vl%d" % index

    def set_address(self, address):
        ns(self.pid, "ip", "addr", "flush", "dev", self.link)
        ns(self.pid, "ip", "addr", "add", address + "/24", "brd", "+", "dev", self.link)
        self.address = address


class Network:
    def __init__(self):
        self.switch = holder()
        ns(self.switch, "ip", "link", "add", "br0", "type", "bridge")
        ns(self.switch, "ip", "link", "set", "br0", "up")
        self.hosts = {}

    def add(self, name, index, address, before_cable=None, port_up=True):
        """A host on port vp<index> of the switch. before_cable(host) runs while its namespace
        still has lo alone."""
        pid = holder()
        host = Host(name, index, address, pid)
        ns(self.switch, "ip", "link", "add", host.port, "type", "veth", "peer", "name", host.link)
        ns(self.switch, "ip", "link", "set", host.port, "master", "br0")
        ns(self.switch, "ip", "link", "set", host.port, "up" if port_up else "down")
        if before_cable:
            before_cable(host)
        ns(self.switch, "ip", "link", "set", host.link, "netns", "/proc/%d/ns/net" % pid)
        host.set_address(address)
        ns(pid, "ip", "link", "set", host.link, "up")
        self.hosts[name] = host
        return host

    def link(self, name, up):
        ns(self.switch, "ip", "link", "set", self.hosts[name].port, "up" if up else "down")


def nft_fault(host, rule):
    ns(host.pid, "nft", "-f", "-", text="table inet tolvo_fault {\n chain input {\n"
       "  type filter hook input priority 0; policy accept;\n  %s\n }\n}\n" % rule)


def nft_dropped(host):
    listing = ns(host.pid, "nft", "list", "table", "inet", "tolvo_fault")
    m = re.search(r"counter packets (\d+)", listing)
    return int(m.group(1)) if m else -1


def nft_clear(host):
    ns(host.pid, "nft", "delete", "table", "inet", "tolvo_fault")


#------------------------------------------------------------------------------
# Lamps. A lamp's log has one line per datagram:
#   "12:00:01.234  :4300  REC  from 10.77.0.10:40000"

LINE = re.compile(r"^(\d+):(\d+):(\d+)\.(\d+)\s+:(\d+)\s+(.*?)\s+from\s+([\d.]+):\d+")


class Lamp:
    def __init__(self, name, program, log):
        self.name, self.program, self.log = name, program, log
        self.process = None

    def lines(self):
        """(ms, port, message, sender) for every datagram it logged."""
        found = []
        with open(self.log, errors="replace") as f:
            for line in f:
                m = LINE.match(line)
                if m:
                    h, mi, s, ms = (int(x) for x in m.group(1, 2, 3, 4))
                    at = ((h * 60 + mi) * 60 + s) * 1000 + ms
                    while at < now_ms() - 43200000:   # a run past midnight
                        at += 86400000
                    found.append((at, int(m.group(5)), m.group(6), m.group(7)))
        return found

    def states(self, sender=None, start=0, end=None):
        return [(at, msg, who) for at, port, msg, who in self.lines()
                if port == STATE_PORT and msg in ("REC", "PLAY", "OFF") and (sender is None or who == sender)
                and at >= start and (end is None or at < end)]

    def wait_for(self, wanted, timeout_ms):
        deadline = now_ms() + timeout_ms
        while now_ms() < deadline:
            for line in self.lines():
                if wanted(line):
                    return line
            time.sleep(0.05)
        return None

    def page(self, host):
        """tolvo-lamp's own answer of what it shows, asked on its own host."""
        out = ns(host.pid, "python3", "-c",
                 "import urllib.request,sys; sys.stdout.write(urllib.request.urlopen('http://%s:%d/state', timeout=3).read().decode())"
                 % (host.address, PAGE_PORT))
        m = re.search(r'"light":"(\w+)"', out)
        return m.group(1) if m else out


def start_lamp(name, kind, host, address, studio_log, extra=()):
    args = ["--address", address, "--studio", "1", "--announce-ms", str(ANNOUNCE_MS),
            "--announce-target", BROADCAST, "--no-color", *extra]
    if kind == "lamp-sim":
        # lamp-sim stands outside loopback only where its guard sees lo alone (it cannot
        # tell this closed switch from a real network): it starts before its cable is
        # plugged in, bound to its address before the address exists. Its guard also wants
        # the D-Bus session to be scripts/isolated's of its own namespace, or none: none.
        ns(host.pid, "sysctl", "-q", "-w", "net.ipv4.ip_nonlocal_bind=1")
        cmd = ["nsenter", "-t", str(host.pid), "-n", "env", "DBUS_SESSION_BUS_ADDRESS=unix:path=%s/no-bus" % work,
               lampsim, *args]
    else:
        # --verbose: the checks read a line per datagram the lamp heard.
        cmd = ["nsenter", "-t", str(host.pid), "-n", tolvolamp, *args, "--studio-network", "--verbose",
               "--http-port", str(PAGE_PORT), "--state-file", os.path.join(work, name + ".state")]
    lamp = Lamp(name, kind, studio_log)
    lamp.process = spawn(cmd, studio_log)
    deadline = time.time() + 5
    while time.time() < deadline:
        with open(studio_log, errors="replace") as f:
            if re.search(r"^%s ready" % kind, f.read(), re.M):
                return lamp
        if lamp.process.poll() is not None:
            break
        time.sleep(0.05)
    with open(studio_log, errors="replace") as f:
        raise RuntimeError("%s did not start: %s" % (name, f.read()[-800:]))


def lamp_on(net, name, kind, index, address, port_up=True):
    """A lamp on a host of its own, announcing studio 1 by broadcast."""
    lamps = {}

    def before_cable(host):
        if kind == "lamp-sim":
            lamps[name] = start_lamp(name, kind, host, address, os.path.join(work, name + ".log"))

    host = net.add(name, index, address, before_cable, port_up)
    if kind != "lamp-sim":
        lamps[name] = start_lamp(name, kind, host, address, os.path.join(work, name + ".log"))
    return host, lamps[name]


#------------------------------------------------------------------------------
# Ardour on the DAW host.

class Daw:
    def __init__(self, host):
        self.commands = os.path.join(work, "commands")
        self.events = os.path.join(work, "events")
        open(self.commands, "w").close()
        open(self.events, "w").close()
        env = dict(os.environ, TOLVO_SESSION_DIR=os.path.join(work, "session", "tolvo-studio"),
                   TOLVO_COMMANDS=self.commands, TOLVO_EVENTS=self.events, TOLVO_MAX_SECONDS="240",
                   TOLVO_E2E_DIR=e2e)
        self.process = spawn(["nsenter", "-t", str(host.pid), "-n", "timeout", "270", runner,
                              os.path.join(e2e, "studio_network_session.lua")], os.path.join(work, "ardour.out"), env=env)
        self.answered = 0

    def answer(self, word, timeout_s):
        deadline = time.time() + timeout_s
        while time.time() < deadline:
            with open(self.events) as f:
                lines = f.read().splitlines()
            if len(lines) > self.answered:
                line = lines[self.answered]
                self.answered += 1
                if not line.split(" ", 1)[1].startswith(word + " ok"):
                    raise RuntimeError("Ardour: " + line)
                return
            if self.process.poll() is not None:
                raise RuntimeError("Ardour ended (status %s) before answering %s" % (self.process.returncode, word))
            time.sleep(0.02)
        raise RuntimeError("Ardour did not answer %s within %d s" % (word, timeout_s))

    def do(self, word):
        """Asks Ardour for a step; returns when it was asked, on the lamps' clock."""
        asked = now_ms()
        with open(self.commands, "a") as f:
            f.write(word + "\n")
        self.answer(word, 10)
        say("Ardour: %s" % word)
        return asked

    def quit(self):
        with open(self.commands, "a") as f:
            f.write("quit\n")
        try:
            self.answer("quit", 20)
        except RuntimeError as e:
            say(str(e))


def plugin_settings_ip():
    path = os.path.join(os.environ["HOME"], ".Korbelin", "Korbelin.settings")
    try:
        with open(path) as f:
            m = re.search(r'<VALUE name="ip" val="([^"]*)"', f.read())
    except OSError:
        return None
    return m.group(1) if m else None


#------------------------------------------------------------------------------
# What a lamp heard from one sender, over a stretch of the run.

def held(lamp, state, start, end, sender=DAW, what=""):
    """From start (a step) to end the lamp heard only `state` from sender: the first within
    CHANGE_MS, then repeats no further apart than REPEAT_MS, up to end."""
    got = lamp.states(sender, start, end)
    others = sorted({msg for _, msg, _ in got if msg != state})
    times = [start] + [at for at, msg, _ in got if msg == state] + [end]
    first = times[1] - start if len(times) > 2 else None
    longest = max(b - a for a, b in zip(times[1:], times[2:])) if len(times) > 3 else None
    tail = end - times[-2]
    ok = not others and first is not None and first <= CHANGE_MS and (longest or 0) <= REPEAT_MS and tail <= REPEAT_MS
    check(ok, "%s lamp: %s from %s for %.1f s%s: %d datagrams, the first after %s ms, the longest gap %s ms, "
          "the last %d ms before the end%s" % (lamp.name, state, sender, (end - start) / 1000, what, len(got) - len(others),
                                              first, longest, tail, " (also heard %s)" % ", ".join(others) if others else ""))
    return got


def heard_after(lamp, state, start, within, sender=DAW, until=None, what="", prior=None):
    """After start the lamp heard `state` from sender within `within` ms (before it only
    repeats of `prior`, the state it is leaving), and nothing else after it up to until."""
    got = lamp.states(sender, start, until)
    index = next((i for i, (_, msg, _) in enumerate(got) if msg == state), None)
    first = got[index] if index is not None else None
    others = sorted({msg for i, (_, msg, _) in enumerate(got)
                     if msg != state and (index is None or i > index or msg != prior)})
    ok = first is not None and first[0] - start <= within and not others
    check(ok, "%s lamp: %s from %s %s after %s (at most %d ms)%s" % (
        lamp.name, state, sender, "%d ms" % (first[0] - start) if first else "never", what, within,
        " (also heard %s)" % ", ".join(others) if others else ""))
    return got


def repeated(lamp, state, start, end, at_least, sender=DAW):
    n = len([1 for _, msg, _ in lamp.states(sender, start, end) if msg == state])
    check(n >= at_least, "%s lamp: %s from %s %d times in %.1f s (at least %d: it is repeated)" % (
        lamp.name, state, sender, n, (end - start) / 1000, at_least))


#------------------------------------------------------------------------------

def studio(with_door=True, room_kind="lamp-sim", door_kind="tolvo-lamp"):
    """The switch, the DAW host, the room lamp (the saved address) and the door lamp."""
    net = Network()
    daw_host = net.add("daw", 0, DAW)
    room_host, room = lamp_on(net, "room", room_kind, 1, ROOM)
    # The door lamp joins once the plug-in has found the room lamp (daw_ready): a lamp of
    # the studio heard before the saved one would be taken for the instance's own.
    door_host, door = lamp_on(net, "door", door_kind, 2, DOOR, port_up=False) if with_door else (None, None)
    return net, daw_host, (room_host, room), (door_host, door)


def daw_ready(net, daw, lamps):
    daw.answer("setup", 60)
    say("Ardour is up with the plug-in on an armed track")
    # The plug-in connects to the saved lamp and asks it for its settings; then the door
    # lamp joins, and two announcements of each lamp later every lamp of the studio counts
    # as heard.
    asked = lamps[0].wait_for(lambda l: l[3] == DAW and l[2].startswith("STUDIO?"), 20000)
    check(asked is not None, "%s lamp: the plug-in connected to it, the saved address, and asked its studio" % lamps[0].name)
    if len(lamps) > 1:
        net.link(lamps[1].name, True)
    time.sleep(2 * ANNOUNCE_MS / 1000 + 0.5)


def outage(victim_name):
    """A lamp silent to the DAW host for 40 s of a take of some 45 s."""
    net, daw_host, (room_host, room), (door_host, door) = studio()
    victim_host = door_host if victim_name == "door" else room_host
    daw = Daw(daw_host)
    daw_ready(net, daw, [room, door])

    t0 = daw.do("record")
    sleep_until(t0 + 3000)
    cut = now_ms()
    nft_fault(daw_host, "ip saddr %s counter drop" % victim_host.address)
    say("everything the %s lamp sends is lost on its way to the DAW host" % victim_name)
    sleep_until(cut + SILENCE_MS + 3000)
    light = door.page(door_host)
    sleep_until(cut + 41000)
    stop = daw.do("stop")
    sleep_until(stop + 6500)
    light_after = door.page(door_host)
    dropped = nft_dropped(daw_host)
    settings_ip = plugin_settings_ip()
    daw.quit()

    check(dropped >= 15, "the %s lamp's datagrams were lost on the DAW host's input: %d (at least 15 in 40 s)" % (victim_name, dropped))
    for lamp in (room, door):
        during = held(lamp, "REC", t0, stop, what=" (the take)")
        if lamp.name == victim_name:
            late = [at for at, msg, _ in during if msg == "REC" and at > cut + SILENCE_MS + 1000]
            check(late != [], "%s lamp: REC still repeated after it had been silent to the DAW host for %d s (%d datagrams)" % (
                lamp.name, SILENCE_MS // 1000 + 1, len(late)))
        heard_after(lamp, "OFF", stop, CHANGE_MS, until=stop + 6500, what="the stop", prior="REC")
        repeated(lamp, "OFF", stop, stop + 6500, 2)
    check(light == "rec", "door lamp's page shows %s %d s into its silence (wanted rec)" % (light, SILENCE_MS // 1000 + 3)
          if victim_name == "door" else "door lamp's page shows %s late in the take (wanted rec)" % light)
    check(light_after == "off", "door lamp's page shows %s after the take (wanted off)" % light_after)
    if victim_name == "room":
        # Only with the address taken over is the room lamp the case of a lamp whose address moved.
        check(settings_ip == DOOR, "the door lamp took over the saved address (settings file: %s, wanted %s)" % (settings_ip, DOOR))
    else:
        check(settings_ip == ROOM, "the saved address stays the room lamp's (settings file: %s)" % settings_ip)


def link_down():
    net, daw_host, (room_host, room), (door_host, door) = studio()
    daw = Daw(daw_host)
    daw_ready(net, daw, [room, door])

    t0 = daw.do("record")
    sleep_until(t0 + 4000)
    down1 = now_ms()
    net.link("room", False)
    say("the room lamp's link is down")
    sleep_until(down1 + 12000)
    up1 = now_ms()
    net.link("room", True)
    say("the room lamp's link is up again")
    sleep_until(up1 + 6000)
    down2 = now_ms()
    net.link("room", False)
    say("the room lamp's link is down")
    sleep_until(down2 + 2000)
    stop = daw.do("stop")
    sleep_until(down2 + 14000)
    up2 = now_ms()
    net.link("room", True)
    say("the room lamp's link is up again")
    sleep_until(up2 + 5500)
    daw.quit()

    held(room, "REC", t0, down1, what=" (before the link went down)")
    check(room.states(None, down1 + 50, up1) == [], "room lamp: heard nothing while its link was down (%d ms)" % (up1 - down1))
    # Back after 12 s, it announces itself within 2 s: a lamp that reappears hears the state at once.
    heard_after(room, "REC", up1, ANNOUNCE_MS + CHANGE_MS, until=down2, what="its link came back mid-take")
    check(room.states(None, down2 + 50, up2) == [], "room lamp: heard nothing while its link was down over the stop (%d ms)" % (up2 - down2))
    heard_after(room, "OFF", up2, ANNOUNCE_MS + CHANGE_MS, until=up2 + 5500, what="its link came back after the stop")
    held(door, "REC", t0, stop, what=" (the take; its link stayed up)")
    heard_after(door, "OFF", stop, CHANGE_MS, until=stop + 12000, what="the stop", prior="REC")


def loss():
    net, daw_host, (room_host, room), (door_host, door) = studio()
    daw = Daw(daw_host)
    daw_ready(net, daw, [room, door])
    # From here on: the plug-in's first questions to its lamp are not what is tested.
    nft_fault(room_host, "ip protocol udp numgen random mod 100 < 40 counter drop")
    say("40 % of the datagrams reaching the room lamp are lost")

    t0 = daw.do("record")
    sleep_until(t0 + 30000)
    stop = daw.do("stop")
    # The first OFF that gets through ends the wait: at 40 % loss, seven in a row lost is rare.
    room.wait_for(lambda l: l[0] >= stop and l[1] == STATE_PORT and l[2] == "OFF", 31000)
    end = max(now_ms() + 1000, stop + 6500)
    sleep_until(end)
    dropped = nft_dropped(room_host)
    daw.quit()

    check(dropped > 0, "datagrams lost at the room lamp's input: %d" % dropped)
    during = room.states(DAW, t0, stop)
    check(during != [] and {m for _, m, _ in during} == {"REC"},
          "room lamp, 40 %% loss: only REC during the take (heard %s)" % ", ".join(m for _, m, _ in during))
    heard_after(room, "OFF", stop, 31000, until=end, what="the stop, 40 % lost", prior="REC")
    held(door, "REC", t0, stop, what=" (the take; nothing lost)")
    heard_after(door, "OFF", stop, CHANGE_MS, until=end, what="the stop", prior="REC")


def reboot():
    net, daw_host, (room_host, room), _ = studio(with_door=False, room_kind="tolvo-lamp")
    daw = Daw(daw_host)
    daw_ready(net, daw, [room])

    t0 = daw.do("record")
    sleep_until(t0 + 5000)
    gone = now_ms()
    room.process.send_signal(signal.SIGTERM)
    room.process.wait(5)
    net.link("room", False)
    say("the room lamp is off and its link down")
    sleep_until(gone + 3000)
    room_host.set_address(ROOM_MOVED)
    net.link("room", True)
    moved = start_lamp("room-moved", "tolvo-lamp", room_host, ROOM_MOVED, os.path.join(work, "room-moved.log"))
    back = now_ms()
    say("the room lamp is back at %s" % ROOM_MOVED)
    sleep_until(back + 3500)
    light = moved.page(room_host)
    sleep_until(gone + SILENCE_MS + 2000)
    stop = daw.do("stop")
    sleep_until(stop + 3000)
    light_after = moved.page(room_host)
    settings_ip = plugin_settings_ip()
    daw.quit()

    held(room, "REC", t0, gone, what=" (before the reboot)")
    # A lamp of the studio first heard mid-take is lit by the next repeat at the latest.
    heard_after(moved, "REC", back, ANNOUNCE_MS + REPEAT_MS, until=stop, what="it came back at its new address")
    got = moved.states(DAW, back, stop)
    if got:
        held(moved, "REC", got[0][0], stop, what=" (the rest of the take)")
    check(light == "rec", "the rebooted lamp's page shows %s during the take (wanted rec)" % light)
    heard_after(moved, "OFF", stop, CHANGE_MS, until=stop + 3000, what="the stop", prior="REC")
    check(light_after == "off", "the rebooted lamp's page shows %s after the take (wanted off)" % light_after)
    check(settings_ip == ROOM_MOVED, "the saved address followed the lamp once its old one was silent for %d s (settings file: %s)" % (
        SILENCE_MS // 1000, settings_ip))


PLAYER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
while True:
    s.sendto(b"PLAY:1", (sys.argv[2], 4300))
    time.sleep(5)
"""


def second_machine():
    net, daw_host, (room_host, room), _ = studio(with_door=False)
    other = net.add("other", 3, OTHER)
    daw = Daw(daw_host)
    daw_ready(net, daw, [room])

    playing = now_ms()
    spawn(["nsenter", "-t", str(other.pid), "-n", "python3", "-c", PLAYER, OTHER, ROOM])
    say("the second machine plays to the room lamp")
    sleep_until(playing + 8000)
    t0 = daw.do("record")
    sleep_until(t0 + 15000)
    stop = daw.do("stop")
    sleep_until(stop + 6500)
    daw.quit()

    before = room.states(DAW, 0, t0)
    check(before == [], "room lamp: no state from this host before its take, while the other machine played (heard %s)" % (
        ", ".join(m for _, m, _ in before) or "nothing"))
    repeated(room, "PLAY", playing, stop, 4, sender=OTHER)
    held(room, "REC", t0, stop, what=" (the take, the other machine playing)")
    heard_after(room, "OFF", stop, CHANGE_MS, until=stop + 6500, what="the stop", prior="REC")
    repeated(room, "OFF", stop, stop + 6500, 2)


SCENARIOS = {
    "outage-door": lambda: outage("door"),
    "outage-room": lambda: outage("room"),
    "link-down": link_down,
    "loss": loss,
    "reboot": reboot,
    "second-machine": second_machine,
}


def main():
    if scenario not in SCENARIOS:
        report.fail("unknown scenario " + scenario, 2)
    started = time.time()
    try:
        SCENARIOS[scenario]()
    except Exception as e:   # a step that could not be taken fails the run like a check
        check(False, "%s: %s" % (type(e).__name__, e))
    finally:
        for p in reversed(children):
            if p.poll() is None:
                p.terminate()
        for p in reversed(children):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
    say("%s took %.0f s" % (scenario, time.time() - started))
    report.finish()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""tolvo-lamp --mqtt against a real broker (Debian's mosquitto, started here on loopback):

- the light topic follows REC, PLAY and off from a lamp peer's datagrams; the state is
  retained (a subscriber that connects afterwards sees it), with a message expiry (MQTT 5);
- Home Assistant's discovery: a subscriber that reads only the discovery prefix finds every
  entity, and each entity's state and availability topics hold retained values; a studio
  dropped between two starts leaves no config behind;
- the broker restarted mid-take: "rec" again after the reconnect;
- the plug-in's repeats stopped mid-take: "unknown" after the NO SIGNAL time (15 s);
- tolvo-lamp killed with SIGKILL: "offline" (the last will), and frozen with its socket open
  (a silent network loss): "offline" within 1.5 keep-alives; a clean stop: every light
  "unknown", then "offline";
- a broker frozen mid-take while the plug-in floods the lamp: the lamp answers all along, and
  the broker then gets a handful of messages ending with the last light, not every change;
- a broker with a user, a password file and TLS with a private CA (made here): connects; a
  wrong password: one clear line, the lamp keeps answering, at most one attempt per back-off
  step, and /health reports the link without failing;
- bad options (a wrong URL, an unreadable password file, --mqtt-user without --mqtt): one
  line, status 2; the password appears nowhere (console, /health, state file, command line).

usage: lamp_mqtt_test.py <tolvo-lamp program>
Must run inside the private network namespace of scripts/isolated.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import Report  # noqa: E402

LAMP = sys.argv[1]
CONFIG_PORT, PAGE_PORT = 4394, 8435
BROKER_PORT, TLS_PORT = 18831, 18832
STUDIO_PORT = {n: 4299 + n for n in range(1, 6)}
report = Report("lamp_mqtt_test")
check = report.check
work = tempfile.mkdtemp(prefix="lamp-mqtt-")
children = []


def cleanup():
    for p in children:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)


def need(program):
    path = shutil.which(program) or (os.path.exists("/usr/sbin/" + program) and "/usr/sbin/" + program)
    if not path:
        report.fail("%s is missing (Debian %s): run scripts/bootstrap" % (
            program, "mosquitto" if program == "mosquitto" else "mosquitto-clients" if program.startswith("mosquitto_") else program))
    return path


MOSQUITTO = need("mosquitto")
SUB = need("mosquitto_sub")
PASSWD = need("mosquitto_passwd")
OPENSSL = need("openssl")


def in_private_namespace():
    return os.path.exists(os.path.join(os.environ.get("HOME", ""), ".tolvo-isolated"))


class Broker:
    def __init__(self, name, port, extra=""):
        self.name, self.port, self.extra = name, port, extra
        self.log = os.path.join(work, name + "-broker.log")
        self.conf = os.path.join(work, name + ".conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\n" % port)
            f.write("persistence false\n")
            f.write("log_dest file %s\nlog_type all\nconnection_messages true\n" % self.log)
            if os.geteuid() == 0:
                f.write("user root\n")   # root would drop to the mosquitto user, which cannot read the files here
            f.write(extra or "allow_anonymous true\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        children.append(self.proc)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        report.fail("the broker %s did not listen on %d" % (self.name, self.port))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def connections(self):
        try:
            return open(self.log, errors="replace").read().count("New connection from")
        except OSError:
            return 0


class Subscriber(threading.Thread):
    """mosquitto_sub on some topics, every message kept with its arrival (wall clock)."""

    def __init__(self, topics, port=BROKER_PORT, extra=()):
        super().__init__(daemon=True)
        cmd = [SUB, "-h", "127.0.0.1", "-p", str(port), "-V", "mqttv5", "-q", "1", "-F", "%U|%r|%E|%t|%p"] + list(extra)
        for t in topics:
            cmd += ["-t", t]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        children.append(self.proc)
        self.seen = []   # (when, retained, expiry, topic, payload)
        self.lock = threading.Lock()
        self.start()

    def run(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split("|", 4)
            if len(parts) == 5:
                with self.lock:
                    self.seen.append((float(parts[0]), parts[1] == "1", parts[2], parts[3], parts[4]))

    def messages(self, topic=None):
        with self.lock:
            return [m for m in self.seen if topic is None or m[3] == topic]

    def wait_for(self, topic, payload, timeout, after=0.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for m in self.messages(topic):
                if m[4] == payload and m[0] >= after:
                    return m
            time.sleep(0.02)
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def retained(topics, port=BROKER_PORT, extra=(), wait=1.5):
    """What a subscriber that connects now is given at once: the retained messages."""
    s = Subscriber(topics, port, extra)
    time.sleep(wait)
    s.stop()
    return {m[3]: m for m in s.messages() if m[1]}


def udp(text, port, wait=1.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(wait)
    s.sendto(text.encode(), ("127.0.0.1", port))
    try:
        return s.recv(1500).decode(errors="replace")
    except socket.timeout:
        return None
    finally:
        s.close()


def health():
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % PAGE_PORT, timeout=3) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode())


class Lamp:
    def __init__(self, *extra, name="booth", state="state"):
        self.out = os.path.join(work, "console-%d.txt" % time.monotonic_ns())
        self.argv = [LAMP, "--config-port", str(CONFIG_PORT), "--http-port", str(PAGE_PORT), "--announce-ms", "0",
                     "--no-color", "--state-file", os.path.join(work, state), "--name", name] + list(extra)
        self.proc = subprocess.Popen(self.argv, stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        children.append(self.proc)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and " ready on " not in self.console():
            if self.proc.poll() is not None:
                report.fail("tolvo-lamp ended at start:\n" + self.console())
            time.sleep(0.05)

    def console(self):
        return open(self.out, errors="replace").read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        return self.proc.returncode


def light(studio, lamp="booth"):
    return "tolvo-lamp/%s/studio%d/light" % (lamp, studio)


def availability(lamp="booth"):
    return "tolvo-lamp/%s/availability" % lamp


def make_certificates():
    """A private CA and a broker certificate for 127.0.0.1 signed by it."""
    def run(*args):
        subprocess.run([OPENSSL] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tolvo test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "broker.key", "-out", "broker.csr")
    with open(os.path.join(work, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "broker.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "san.ext", "-out", "broker.crt")
    return [os.path.join(work, n) for n in ("ca.crt", "broker.crt", "broker.key")]


def main():
    if not in_private_namespace():
        report.fail("run inside bash scripts/isolated (a broker and a lamp are started here)", 2)

    # -- Options refused at start: one line, status 2 ----------------------------------------
    secret = "s3cret-%d" % os.getpid()
    password_file = os.path.join(work, "password")
    with open(password_file, "w") as f:
        f.write(secret + "\n")
    os.chmod(password_file, 0o600)
    for what, args, says in [
        ("a URL that is not mqtt://", ["--mqtt", "http://127.0.0.1"], "--mqtt http://127.0.0.1 refused"),
        ("a password in the URL", ["--mqtt", "mqtt://u:%s@127.0.0.1" % secret], "takes no user or password"),
        ("an unreadable password file", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u", "--mqtt-password-file", work + "/none"],
         "cannot read --mqtt-password-file"),
        ("--mqtt-user without --mqtt", ["--mqtt-user", "u"], "--mqtt-user needs --mqtt"),
        ("--mqtt-ca on a plain broker", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", password_file], "--mqtt-ca needs an mqtts://"),
        ("a prefix with a wildcard", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "a/#"], "--mqtt-prefix a/# refused"),
    ]:
        r = subprocess.run([LAMP, "--config-port", str(CONFIG_PORT), "--http-port", str(PAGE_PORT)] + args,
                           capture_output=True, text=True, timeout=10)
        lines = [l for l in r.stderr.splitlines() if l.strip()]
        check(r.returncode == 2 and len(lines) == 1 and says in lines[0],
              "%s: status 2 and one line (%d: %s)" % (what, r.returncode, lines))
        check(secret not in r.stderr + r.stdout, "%s: the password is not repeated" % what)

    broker = Broker("plain", BROKER_PORT)
    broker.start()
    watch = Subscriber(["tolvo-lamp/#"])
    time.sleep(0.3)

    # -- The light follows the plug-in's datagrams ------------------------------------------
    lamp = Lamp("--studio", "1", "--mqtt", "mqtt://127.0.0.1:%d" % BROKER_PORT)
    check(watch.wait_for(availability(), "online", 10) is not None, "the lamp says online once connected")
    check(", MQTT mqtt://127.0.0.1:%d as booth" % BROKER_PORT in lamp.console(), "the ready line names the broker and the lamp")
    check(watch.wait_for(light(1), "unknown", 5) is not None, "studio 1 is unknown until the plug-in is heard")
    for text, word in [("REC:1", "rec"), ("PLAY:1", "play"), ("REC:0", "off"), ("REC:1", "rec")]:
        sent = time.time()
        udp(text, STUDIO_PORT[1], wait=0.2)
        m = watch.wait_for(light(1), word, 5, after=sent)
        check(m is not None, "%s -> %s on %s%s" % (text, word, light(1), " (%.0f ms)" % ((m[0] - sent) * 1000) if m else ""))

    late = retained(["tolvo-lamp/booth/#"])
    check(light(1) in late and late[light(1)][4] == "rec", "a subscriber that connects afterwards is given the retained rec")
    expiry = late.get(light(1), (0, 0, ""))[2]
    check(expiry.isdigit() and 0 < int(expiry) <= 45, "the retained light carries a message expiry (%r s left)" % expiry)
    check(late.get("tolvo-lamp/booth/brightness", (0, 0, "", "", ""))[4] == "100"
          and late.get("tolvo-lamp/booth/mode", (0, 0, "", "", ""))[4] == "classic", "brightness and mode are retained topics")
    status, body = health()
    check(status == 200 and body.get("mqtt", {}).get("connected") is True, "/health reports the broker link: %s" % body)

    # -- A broker that stalls (frozen: its socket open, nothing acknowledged) -----------------
    # The lamp hands the library no more than a few unacknowledged publishes; the rest waits in
    # the bridge as the newest value per topic, so the flood below reaches the broker as a
    # handful of messages, the last one the last light, and the lamp answers all along.
    broker.proc.send_signal(signal.SIGSTOP)
    flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stalled_at = time.time()
    for i in range(3000):
        flood.sendto(b"REC:1" if i % 2 == 0 else b"PLAY:1", ("127.0.0.1", STUDIO_PORT[1]))
        if i % 100 == 99:
            time.sleep(0.01)
    time.sleep(0.3)
    flood.sendto(b"PLAY:1", ("127.0.0.1", STUDIO_PORT[1]))
    check(udp("PING", CONFIG_PORT) is not None, "the lamp answers while the broker is frozen")
    time.sleep(0.5)
    broker.proc.send_signal(signal.SIGCONT)
    watch.wait_for(light(1), "play", 10, after=stalled_at)
    time.sleep(1.0)
    delivered = [m for m in watch.messages(light(1)) if m[0] >= stalled_at]
    check(delivered and delivered[-1][4] == "play" and len(delivered) <= 40,
          "a frozen broker gets the newest light, not a queue of every change: %d messages for 3000 datagrams, the last %r"
          % (len(delivered), delivered[-1][4] if delivered else None))
    flood.close()

    # -- The broker restarted mid-take ------------------------------------------------------
    broker.stop()
    watch.stop()
    time.sleep(1.0)
    check(udp("PING", CONFIG_PORT) is not None, "the lamp answers while the broker is away")
    status, body = health()
    check(status == 200 and body.get("ok") is True and body.get("mqtt", {}).get("connected") is False,
          "a lost broker does not fail /health: %s" % body)
    udp("REC:1", STUDIO_PORT[1], wait=0.1)   # the plug-in's repeat during the outage
    broker.start()
    deadline = time.monotonic() + 15
    got = {}
    while time.monotonic() < deadline:
        udp("REC:1", STUDIO_PORT[1], wait=0.1)
        got = retained([light(1)], wait=0.8)
        if light(1) in got:
            break
    check(got.get(light(1), (0, 0, "", "", ""))[4] == "rec", "after the broker restarted: rec again, retained")

    # -- The plug-in's repeats stop mid-take --------------------------------------------------
    watch = Subscriber(["tolvo-lamp/#"])
    time.sleep(0.3)
    last_repeat = time.time()
    udp("REC:1", STUDIO_PORT[1], wait=0.1)
    m = watch.wait_for(light(1), "unknown", 30, after=last_repeat)
    silent = (m[0] - last_repeat) if m else None
    check(m is not None and 14.5 <= silent <= 25, "repeats stopped: unknown after the NO SIGNAL time (%s s)" %
          ("%.1f" % silent if silent else "never"))

    # -- Killed: the will -------------------------------------------------------------------
    udp("REC:1", STUDIO_PORT[1], wait=0.1)
    watch.wait_for(light(1), "rec", 5)
    killed = time.time()
    lamp.proc.kill()
    lamp.proc.wait()
    m = watch.wait_for(availability(), "offline", 20, after=killed)
    check(m is not None, "SIGKILL: offline delivered (the last will) after %s s" % ("%.1f" % (m[0] - killed) if m else "never"))

    # A lamp that falls silent without its socket closing (a frozen program, a network gone
    # without a word): the broker gives up on it after 1.5 keep-alives (15 s, checked on the
    # broker's own pace: 17 s measured) and says offline.
    lamp = Lamp("--studio", "1", "--mqtt", "mqtt://127.0.0.1:%d" % BROKER_PORT)
    online = watch.wait_for(availability(), "online", 10, after=killed)
    frozen = time.time()
    lamp.proc.send_signal(signal.SIGSTOP)
    m = watch.wait_for(availability(), "offline", 25, after=frozen)
    silent = (m[0] - frozen) if m else None
    check(online is not None and m is not None and silent <= 22,
          "a silent lamp: offline after 1.5 keep-alives (%s s)" % ("%.1f" % silent if silent else "never"))
    lamp.proc.kill()
    lamp.proc.send_signal(signal.SIGCONT)
    lamp.proc.wait()
    watch.stop()

    # -- Discovery, every studio --------------------------------------------------------------
    lamp = Lamp("--all-studios", "--mqtt", "mqtt://127.0.0.1:%d" % BROKER_PORT)
    time.sleep(1.5)
    configs = retained(["homeassistant/#"])
    entities = {}
    for topic, m in configs.items():
        try:
            entities[topic] = json.loads(m[4])
        except ValueError:
            check(False, "discovery config %s is JSON" % topic)
    check(len(entities) == 10, "discovery: 10 entities for 5 studios (%d)" % len(entities))
    states = retained(["tolvo-lamp/#"])
    every = all(c.get("state_topic") in states and c.get("availability_topic") in states
                and states[c["availability_topic"]][4] == c.get("payload_available") for c in entities.values())
    check(every and entities, "every entity found by discovery has its state and its availability retained")
    check(len({c.get("unique_id") for c in entities.values()}) == len(entities), "every entity has its own unique_id")
    check(len({json.dumps(c.get("device"), sort_keys=True) for c in entities.values()}) == 1,
          "all entities are one device (the lamp program)")
    try:
        import jinja2   # the template engine Home Assistant renders value_template with
        binary = [c for t, c in entities.items() if "/binary_sensor/" in t][0]
        rendered = {w: jinja2.Template(binary["value_template"]).render(value=w).strip() for w in ("rec", "play", "off", "unknown")}
        check(rendered == {"rec": "ON", "play": "OFF", "off": "OFF", "unknown": "None"},
              "the recording sensor's template gives ON, OFF, OFF, None: %s" % rendered)
    except ImportError:
        report.say("no jinja2 here: the recording sensor's template is not rendered")

    # A clean stop: every light unknown, then offline (no will on a clean disconnect).
    watch = Subscriber(["tolvo-lamp/#"])
    time.sleep(0.3)
    udp("REC:1", STUDIO_PORT[3], wait=0.1)
    watch.wait_for(light(3), "rec", 5)
    stopped = time.time()
    check(lamp.stop() == 0, "a clean stop ends with status 0")
    check(watch.wait_for(light(3), "unknown", 5, after=stopped) is not None
          and watch.wait_for(availability(), "offline", 5, after=stopped) is not None,
          "a clean stop: the light unknown, then offline")
    watch.stop()

    # -- A studio dropped between two starts ----------------------------------------------------
    state_text = open(os.path.join(work, "state")).read()
    check("mqtt-studios=1,2,3,4,5" in state_text, "the state file keeps the studios announced")
    lamp = Lamp("--studio", "2", "--mqtt", "mqtt://127.0.0.1:%d" % BROKER_PORT)
    time.sleep(1.5)
    configs = retained(["homeassistant/#"])
    check(sorted(configs) == ["homeassistant/binary_sensor/tolvo_booth/studio2_recording/config",
                              "homeassistant/sensor/tolvo_booth/studio2_light/config"],
          "studios dropped since the last start leave no config behind: %s" % sorted(configs))
    check(light(1) not in retained(["tolvo-lamp/#"]), "nor a retained light")
    lamp.stop()
    broker.stop()

    # -- A broker with a user, a password file and TLS with a private CA ------------------------
    ca, cert, key = make_certificates()
    passwords = os.path.join(work, "broker-passwords")
    subprocess.run([PASSWD, "-b", "-c", passwords, "booth", secret], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    secure = Broker("tls", TLS_PORT, "allow_anonymous false\npassword_file %s\ncafile %s\ncertfile %s\nkeyfile %s\n"
                    % (passwords, ca, cert, key))
    secure.start()
    tls_sub = ["--cafile", ca, "-u", "booth", "-P", secret]
    lamp = Lamp("--mqtt", "mqtts://127.0.0.1:%d" % TLS_PORT, "--mqtt-ca", ca, "--mqtt-user", "booth",
                "--mqtt-password-file", password_file, state="state-tls")
    udp("PLAY:1", STUDIO_PORT[1], wait=0.1)
    deadline, got = time.monotonic() + 10, {}
    while time.monotonic() < deadline and got.get(light(1), (0, 0, "", "", ""))[4] != "play":
        got = retained([light(1)], TLS_PORT, tls_sub, wait=0.8)
    check(got.get(light(1), (0, 0, "", "", ""))[4] == "play", "TLS with a private CA, a user and a password file: connected")
    status, body = health()
    cmdline = open("/proc/%d/cmdline" % lamp.proc.pid, "rb").read().decode(errors="replace")
    check(lamp.stop() == 0, "the TLS lamp stops cleanly")
    files = "".join(open(os.path.join(work, n), errors="replace").read() for n in ("state-tls",) if os.path.exists(os.path.join(work, n)))
    check(secret not in lamp.console() + json.dumps(body) + cmdline + files,
          "the password appears nowhere: console, /health, command line, state file")

    # A wrong password: one clear line, no retry storm, the lamp goes on.
    wrong = os.path.join(work, "wrong")
    with open(wrong, "w") as f:
        f.write("not-the-password\n")
    before = secure.connections()
    lamp = Lamp("--mqtt", "mqtts://127.0.0.1:%d" % TLS_PORT, "--mqtt-ca", ca, "--mqtt-user", "booth",
                "--mqtt-password-file", wrong, state="state-wrong")
    began = time.monotonic()
    time.sleep(8)
    elapsed = time.monotonic() - began
    attempts = secure.connections() - before
    refusals = [l for l in lamp.console().splitlines() if "refused" in l]
    # Attempts at 0, 1, 3, 7 s (1 s doubling): one per back-off step, whatever the machine's load.
    check(1 <= attempts <= 5, "a wrong password: %d attempts in %.0f s (one per back-off step)" % (attempts, elapsed))
    check(len(refusals) == 1 and ("not authorised" in refusals[0].lower() or "not authorized" in refusals[0].lower()
                                   or "bad user name or password" in refusals[0].lower()),
          "a wrong password: one clear line: %s" % refusals)
    check(udp("PING", CONFIG_PORT) is not None, "the lamp answers while its login is refused")
    status, body = health()
    check(status == 200 and body.get("mqtt", {}).get("connected") is False and body["mqtt"].get("lastError"),
          "/health reports the refusal without failing: %s" % body.get("mqtt"))
    check(lamp.stop() == 0, "the refused lamp stops cleanly")
    secure.stop()


try:
    main()
finally:
    cleanup()
report.finish()

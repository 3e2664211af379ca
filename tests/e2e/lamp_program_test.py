#!/usr/bin/env python3
"""The tolvo-lamp program as a studio runs it, from the outside:

- the Wi-Fi details are answered "CFG:OK" and their password appears nowhere: not in the
  console output, the state file or any file the program writes, the page, the JSON state,
  the event stream, nor (dropped at once) in the program's memory afterwards;
- studio, brightness and mode survive a restart, through a state file in the user's folders;
- addresses outside 127.0.0.0/8 are refused outside the private namespace, and 0.0.0.0,
  multicast and reserved addresses everywhere (status 2, with the reason);
- --version answers; with HOME and XDG_STATE_HOME unset it says the state is not kept;
- a console nobody reads (a full pipe) never holds up the answers: lines are left out, and
  the log says so once it is read again;
- the manual page lists every option --help names, and the lamp's ports;
- under a service manager's notify socket it says READY=1 and feeds the watchdog; when its
  page's listener ends (its listening socket shut down from outside, through gdb) the watchdog
  is no longer fed and the program exits non-zero, saying why.

usage: lamp_program_test.py <tolvo-lamp program>
Must run inside the private network namespace of scripts/isolated.
"""
import fcntl
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import Report  # noqa: E402

LAMP = sys.argv[1]
CONFIG_PORT = 4390
PAGE_PORT = 8431
report = Report("lamp_program_test")
check = report.check


def udp(text, port, wait=2.0):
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


def http(path, read_seconds=None):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (PAGE_PORT, path), timeout=5) as r:
        if read_seconds is None:
            return r.read().decode()
        # The event stream never ends: take what comes within the time.
        r.fp.raw._sock.settimeout(read_seconds)
        got = b""
        try:
            while True:
                chunk = r.fp.read1(4096)
                if not chunk:
                    break
                got += chunk
        except (socket.timeout, TimeoutError):
            pass
        return got.decode()


def start(env, *extra):
    out = open(os.path.join(env["TOLVO_TEST_WORK"], "console-%d.txt" % time.monotonic_ns()), "w+")
    proc = subprocess.Popen([LAMP, "--config-port", str(CONFIG_PORT), "--http-port", str(PAGE_PORT),
                             "--announce-ms", "0", "--no-color", "--verbose"] + list(extra),
                            stdout=out, stderr=subprocess.STDOUT, env=env)
    for _ in range(200):
        out.flush()
        with open(out.name) as f:
            if "tolvo-lamp ready" in f.read():
                return proc, out.name
        time.sleep(0.02)
    proc.kill()
    raise SystemExit("tolvo-lamp did not start: " + open(out.name).read())


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)


def memory_holds(pid, needle):
    """True when any writable mapping of the process holds the bytes."""
    found = False
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "w" not in fields[1] and "[stack" not in line:
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(start)
                if needle in mem.read(end - start):
                    found = True
            except (OSError, ValueError, OverflowError):
                pass
    return found


def listening_fd(pid, port):
    """The descriptor of the process's listening TCP socket on port."""
    inodes = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":   # 0A: LISTEN
                inodes.add(fields[9])
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return int(fd)
    return None


def main():
    # The isolation guard of the shell scripts; it prints its own reasons.
    guard = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "isolation.sh")
    if subprocess.run(["bash", "-c", 'source "$1" && isolation_require lamp_program', "guard", guard]).returncode != 0:
        raise SystemExit(2)

    # The manual page keeps up with the program: every option of --help, and the ports.
    manual_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "tolvo-lamp.1")
    manual = open(manual_path).read().replace("\\-", "-")
    options = sorted(set(re.findall(r"^\s+(--[a-z-]+)", subprocess.run([LAMP, "--help"], capture_output=True, text=True).stdout, re.M)))
    missing = [o for o in options if o not in manual]
    check(len(options) > 10 and not missing, "the manual page lists all %d options of --help (missing: %s)" % (len(options), missing))
    check(all(p in manual for p in ("4212", "4300 to 4304", "4211", "8080")), "the manual page names the lamp's ports")
    check("obeys anyone on the network" in manual, "the manual page says the lamp obeys anyone on the network")

    work = tempfile.mkdtemp(prefix="tolvo-lamp-program.")
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_STATE_HOME=os.path.join(work, "state"),
               TOLVO_TEST_WORK=work)
    os.makedirs(env["HOME"])
    password = "pw-" + secrets.token_hex(12)   # unique, longer than any short-string buffer
    proc = None
    try:
        proc, console1 = start(env, "--studio", "2")

        check(udp("CFG:1\nSSID:Vocal Booth\nPASS:" + password, CONFIG_PORT) == "CFG:OK",
              "the Wi-Fi details are answered CFG:OK")
        check(udp("CFG:1\nPASS:" + password, CONFIG_PORT) == "CFG:ERR",
              "Wi-Fi details without a network name are answered CFG:ERR")
        udp("CFG:1\nSSID:Vocal Booth\nPASS:" + password, 4301, wait=0.2)   # the wrong port: no answer, still logged
        check(udp("BRIGHT:33", CONFIG_PORT) == "BRIGHT:OK33", "brightness set")
        check(udp("MODE:1", CONFIG_PORT) == "MODE:OK1", "mode set")
        udp("REC:1", 4301, wait=0.2)

        pages = {path: http(path) for path in ("/", "/state", "/studio/2", "/studio/2/state")}
        pages["/events"] = http("/events", read_seconds=1.0)
        check('"light":"rec"' in pages["/state"] and '"brightness":33' in pages["/state"],
              "the JSON state shows the take: " + pages["/state"].strip())
        check('"light":"rec"' in pages["/events"], "the event stream shows the take")

        time.sleep(0.3)
        check(not memory_holds(proc.pid, password.encode()),
              "the password is gone from the program's memory after the answer")

        # Each join with a password of its own, then one kind of traffic, then a look at the
        # whole memory: later datagrams must not be what happens to overwrite the password.
        def join_then(what, follow, ssid="Vocal Booth", port=CONFIG_PORT, secret_bytes=12):
            secret = "pw-" + secrets.token_hex(secret_bytes)
            udp("CFG:1\nSSID:" + ssid + "\nPASS:" + secret, port, wait=0.5)
            follow()
            time.sleep(0.1)
            # Its tail too: a freed block keeps all but its first bytes, which the allocator reuses.
            check(not memory_holds(proc.pid, secret[-12:].encode()), "no password in memory after a join, then " + what)

        join_then("nothing else", lambda: None)
        join_then("a PING", lambda: udp("PING", CONFIG_PORT))
        join_then("the queries", lambda: [udp(q, CONFIG_PORT) for q in ("BRIGHT?", "MODE?", "STUDIO?")])
        join_then("the settings", lambda: [udp(q, CONFIG_PORT) for q in ("BRIGHT:40", "MODE:0", "BRIGHT:33", "MODE:1")])
        join_then("lamp states", lambda: [udp(q, 4301, wait=0.05) for q in ("REC:1", "PLAY:1", "REC:1")])
        join_then("a page, its state and its stream",
                  lambda: (http("/"), http("/state"), http("/events", read_seconds=0.3)))
        join_then("a reset", lambda: udp("RESET", CONFIG_PORT))
        join_then("stray bytes", lambda: udp("JUNK", CONFIG_PORT, wait=0.05))
        join_then("a second join", lambda: udp("CFG:1\nSSID:Other\nPASS:x", CONFIG_PORT))
        join_then("nothing, when it had no network name", lambda: None, ssid="")
        join_then("nothing, when it went to the state port", lambda: None, port=4301)
        join_then("nothing, when the password was short", lambda: None, secret_bytes=5)
        stop(proc)
        proc = None

        state_file = os.path.join(work, "state", "tolvo-lamp", "state")
        check(os.path.isfile(state_file), "the state file is in the user's state folder")
        saved = open(state_file).read() if os.path.isfile(state_file) else ""
        check(re.findall(r"^(\w+)=", saved, re.M) == ["studio", "brightness", "mode"],
              "the state file keeps studio, brightness and mode, nothing else: %r" % saved)
        check(oct(os.stat(state_file).st_mode & 0o777) == "0o600", "the state file is readable by the user only")

        # Restarted without --studio: everything as it was.
        proc, console2 = start(env)
        banner = open(console2).read()
        check("studio 2 (state port 4301), brightness 33, mode pulse" in banner, "a restart keeps the settings: " + banner.strip())
        state = http("/state")
        check('"studio":2' in state and '"brightness":33' in state and '"mode":"pulse"' in state,
              "the page shows the kept settings after a restart")
        check(udp("STUDIO:4", CONFIG_PORT) == "STUDIO:OK4", "studio changed")

        # Stopping with a stream open, a request trickling in and an idle connection kept.
        clients = [socket.create_connection(("127.0.0.1", PAGE_PORT)) for _ in range(3)]
        clients[0].sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        clients[1].sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        clients[2].sendall(b"GET /state HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.3)
        began = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            pass
        check(proc.returncode == 0, "it stops within 2 s whatever its clients do (%.2f s)" % (time.monotonic() - began))
        for c in clients:
            c.close()
        stop(proc)
        proc = None
        check("studio=4" in open(state_file).read(), "a studio change is kept")

        # The password, anywhere at all.
        consoles = "".join(open(os.path.join(work, f)).read() for f in os.listdir(work) if f.startswith("console-"))
        check("CFG SSID \"Vocal Booth\" PASS (dropped)" in consoles, "the console shows the Wi-Fi details without the password")
        seen_in = [name for name, text in pages.items() if password in text]
        if password in consoles:
            seen_in.append("console output")
        for folder, _, files in os.walk(work):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    if password.encode() in f.read():
                        seen_in.append(os.path.relpath(os.path.join(folder, name), work))
        check(not seen_in, "the password appears in no output, file, page, state or stream%s"
              % (" (found in: " + ", ".join(seen_in) + ")" if seen_in else ""))

        # Where the guard refuses (here: HOME is the real home folder), only loopback;
        # --studio-network is never used here. The refusal comes before anything is written.
        outside = dict(env, HOME=pwd.getpwuid(os.getuid()).pw_dir)
        refused = subprocess.run([LAMP, "--address", "10.20.30.40", "--duration", "1"], env=outside,
                                 capture_output=True, text=True, timeout=10)
        check(refused.returncode == 2 and "refused" in refused.stderr,
              "an address outside 127.0.0.0/8 is refused without the namespace or --studio-network")
        refused = subprocess.run([LAMP, "--http-address", "0.0.0.0", "--duration", "1"], env=outside,
                                 capture_output=True, text=True, timeout=10)
        check(refused.returncode == 2, "the page is not put on every address")

        # Not one host, wherever it runs (here inside the namespace, even with --studio-network).
        for option, address in (("--address", "0.0.0.0"), ("--address", "224.0.0.1"), ("--address", "255.255.255.255"),
                                ("--address", "240.1.2.3"), ("--http-address", "0.0.0.0"),
                                ("--announce-target", "0.0.0.0"), ("--announce-target", "239.1.1.1")):
            refused = subprocess.run([LAMP, "--studio-network", option, address, "--duration", "1"], env=env,
                                     capture_output=True, text=True, timeout=10)
            check(refused.returncode == 2 and (option + " refused: " + address) in refused.stderr and not refused.stdout,
                  "%s %s is refused with its reason (status %d: %s)" % (option, address, refused.returncode, refused.stderr.strip()))
        proc, console3 = start(env, "--announce-target", "255.255.255.255")
        stop(proc)
        proc = None
        check("tolvo-lamp stopped" in open(console3).read(), "255.255.255.255 is accepted as where to announce")

        version = subprocess.run([LAMP, "--version"], capture_output=True, text=True, timeout=10)
        check(version.returncode == 0 and re.fullmatch(r"tolvo-lamp \d+\.\d+\.\d+\n", version.stdout) is not None,
              "--version: %r" % version.stdout)

        homeless = {k: v for k, v in env.items() if k not in ("HOME", "XDG_STATE_HOME")}
        proc, console4 = start(homeless)
        check(udp("BRIGHT:20", CONFIG_PORT) == "BRIGHT:OK20", "without HOME the lamp still answers")
        stop(proc)
        proc = None
        check("will not be kept across restarts" in open(console4).read(),
              "without HOME and XDG_STATE_HOME it says the state is not kept")

        # A console nobody reads: a pipe of one page that fills after a few dozen lines.
        reader, writer = os.pipe()
        fcntl.fcntl(writer, 1031, 4096)   # F_SETPIPE_SZ
        errors = open(os.path.join(work, "console-stderr-%d.txt" % time.monotonic_ns()), "w+")
        proc = subprocess.Popen([LAMP, "--config-port", str(CONFIG_PORT), "--http-port", str(PAGE_PORT),
                                 "--announce-ms", "0", "--no-color", "--verbose"], stdout=writer, stderr=errors, env=env)
        os.close(writer)
        answered = sent = 0
        first = None
        for _ in range(50):   # ready once it answers
            first = udp("PING", CONFIG_PORT, wait=0.1)
            if first is not None:
                break
        # Many senders, each within its share of replies and all together within the overall
        # budget (a PING every 7 ms), so every PING is owed an answer.
        for host in range(2, 10):
            for _ in range(3):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.%d" % host, 0))
                s.settimeout(2.0)
                for _ in range(30):
                    sent += 1
                    s.sendto(b"PING", ("127.0.0.1", CONFIG_PORT))
                    try:
                        answered += s.recv(100).startswith(b"TOLVO_IP:")
                    except socket.timeout:
                        pass
                    time.sleep(0.007)
                s.close()
        check(first is not None and answered == sent,
              "every PING answered while nobody reads the console (%d of %d)" % (answered, sent))
        os.set_blocking(reader, False)
        console = b""
        deadline = time.monotonic() + 10
        while b"left out" not in console and time.monotonic() < deadline:
            try:
                console += os.read(reader, 65536)
            except BlockingIOError:
                time.sleep(0.05)
        stop(proc)
        proc = None
        os.set_blocking(reader, True)
        while True:
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            console += chunk
        os.close(reader)
        text = console.decode(errors="replace")
        check(re.search(r"tolvo-lamp: \d+ log lines left out", text) is not None and text.count("PING  -> ") < sent,
              "the console left lines out and said so (%d PING lines of %d)" % (text.count("PING  -> "), sent))

        # A service manager's view: READY=1, the watchdog fed while both threads run; the
        # listener killed (the library leaves its accept loop on such errors) ends the program.
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(work, "notify"))
        notify.settimeout(0.2)
        proc, console = start(dict(env, NOTIFY_SOCKET=os.path.join(work, "notify"), WATCHDOG_USEC="400000",
                                   WATCHDOG_PID=""))

        def heard(seconds):
            got, until = [], time.monotonic() + seconds
            while time.monotonic() < until:
                try:
                    got.append(notify.recv(4096).decode())
                except socket.timeout:
                    pass
            return got

        messages = heard(1.2)
        check(any(m.startswith("READY=1") for m in messages), "READY=1 is sent once the lamp runs")
        feeds = sum(m == "WATCHDOG=1" for m in messages)
        check(feeds >= 3, "the watchdog is fed every 200 ms of a 400 ms watchdog (%d in 1.2 s)" % feeds)
        check(b"ok" in urllib.request.urlopen("http://127.0.0.1:%d/health" % PAGE_PORT, timeout=5).read(),
              "/health answers while both threads run")

        fd = listening_fd(proc.pid, PAGE_PORT)
        check(fd is not None, "the page's listening socket is found")
        if fd is not None and shutil.which("gdb"):
            subprocess.run(["gdb", "-p", str(proc.pid), "-batch", "-ex", "call (int) shutdown(%d, 2)" % fd],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            began = time.monotonic()
            try:
                status = proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                status = None
            took = time.monotonic() - began
            after = [m for m in heard(0.3) if m != "WATCHDOG=1"]   # feeds queued before gdb stopped it
            check(status is not None and status != 0,
                  "the listener ended: the program exits (status %s, %.2f s after)" % (status, took))
            check(after[-1:] == ["STOPPING=1\nSTATUS=the page's listener has ended"],
                  "the service manager is told why it stops: %r" % after)
            text = open(console).read()
            check("the page's listener has ended" in text, "the log says why it stops")
            proc = None
        elif fd is not None:
            check(False, "gdb is needed to end the listener from outside")
        notify.close()
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)

    report.finish()


if __name__ == "__main__":
    main()

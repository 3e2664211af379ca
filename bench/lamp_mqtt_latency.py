#!/usr/bin/env python3
"""Latency of the software lamp's MQTT bridge: from a state datagram leaving the plug-in's
side (this script) to a subscriber of the light topic (mosquitto_sub, stamping each message
as it prints it), through Debian's mosquitto on loopback. N changes (REC, PLAY, off in turn),
each sent once the previous one has arrived and 20 ms have passed, so every change is
measured on its own.

usage: bash scripts/isolated python3 bench/lamp_mqtt_latency.py build/tools/lamp/tolvo-lamp [changes]

Prints the median, p90, p99 and the largest; the goal is a median under 50 ms.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CONFIG_PORT, PAGE_PORT, BROKER_PORT = 4395, 8436, 18833
STATES = [("REC:1", "rec"), ("PLAY:1", "play"), ("REC:0", "off")]
TOPIC = "tolvo-lamp/bench/studio1/light"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def main():
    lamp = sys.argv[1]
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    work = tempfile.mkdtemp(prefix="lamp-mqtt-bench-")
    conf = os.path.join(work, "broker.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % BROKER_PORT)
        if os.geteuid() == 0:
            f.write("user root\n")
    procs = []
    try:
        procs.append(subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        procs.append(subprocess.Popen([lamp, "--config-port", str(CONFIG_PORT), "--http-port", str(PAGE_PORT),
                                       "--announce-ms", "0", "--no-color", "--name", "bench",
                                       "--state-file", os.path.join(work, "state"),
                                       "--mqtt", "mqtt://127.0.0.1:%d" % BROKER_PORT],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(BROKER_PORT), "-q", "1",
                                "-F", "%U %p", "-t", TOPIC], stdout=subprocess.PIPE, text=True)
        procs.append(sub)
        seen = []
        arrived = threading.Condition()

        def read():
            for line in sub.stdout:
                stamp, _, payload = line.strip().partition(" ")
                with arrived:
                    seen.append((payload, float(stamp)))
                    arrived.notify_all()

        threading.Thread(target=read, daemon=True).start()
        time.sleep(1.5)

        plugin = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        latencies = []
        missed = 0
        # Start from a light different from the first one measured.
        plugin.sendto(b"REC:0", ("127.0.0.1", 4300))
        time.sleep(0.3)
        for i in range(changes):
            text, light = STATES[i % 3]
            with arrived:
                start = len(seen)
            sent = time.time()
            plugin.sendto(text.encode(), ("127.0.0.1", 4300))
            deadline = time.monotonic() + 2.0
            got = None
            with arrived:
                while got is None and time.monotonic() < deadline:
                    got = next((at for payload, at in seen[start:] if payload == light), None)
                    if got is None:
                        arrived.wait(0.05)
            if got is None:
                missed += 1
            else:
                latencies.append((got - sent) * 1000.0)
            time.sleep(0.02)

        print("%d state changes; latency from the datagram's send to an MQTT subscriber of the light" % changes)
        print("median %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms  (missed %d)"
              % (statistics.median(latencies), percentile(latencies, 90), percentile(latencies, 99), max(latencies), missed))
        print("goal: median under 50 ms: %s" % ("met" if statistics.median(latencies) < 50 else "NOT met"))
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

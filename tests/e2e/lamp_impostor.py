#!/usr/bin/env python3
"""A host on the studio network that claims to be the lamp, for the end-to-end tests.

Every second it announces, from its own address, that the lamp of every studio stands at
another address (the claimed one), and it sends "CFG:OK" and "TOLVO_IP:<claimed>" replies
to every UDP socket of the plug-in's host that is bound to all addresses (found with ss).
Sockets at the claimed address count what the plug-in sends there (configuration port and
the five state ports). On SIGTERM it writes what it did and heard to the report file.

Runs only inside the private network namespace of scripts/isolated, with both addresses
on lo (the caller adds them).
"""
import argparse
import signal
import socket
import subprocess
import sys
import time

STATE_PORTS = range(4300, 4305)
ANNOUNCE_PORT = 4211


def host_sockets():
    """Local ports of UDP sockets bound to all addresses, but the announcement port."""
    out = subprocess.run(["ss", "-Huan"], capture_output=True, text=True, check=False).stdout
    ports = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        local = fields[3]
        address, _, port = local.rpartition(":")
        if address in ("0.0.0.0", "*", "[::]") and port.isdigit() and int(port) != ANNOUNCE_PORT:
            ports.add(int(port))
    return sorted(ports)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--own", required=True, help="the impostor's own address")
    parser.add_argument("--claimed", required=True, help="the address it claims the lamp has")
    parser.add_argument("--report", required=True, help="file written on SIGTERM")
    parser.add_argument("--interval", type=float, default=1.0)
    args = parser.parse_args()

    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind((args.own, 0))

    listeners = []
    for port in [4212, *STATE_PORTS]:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((args.claimed, port))
        s.setblocking(False)
        listeners.append(s)

    heard = []
    sent = 0
    targets = set()
    stopping = False

    def stop(*_):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("lamp-impostor ready", flush=True)

    next_round = time.monotonic()
    while not stopping:
        now = time.monotonic()
        if now >= next_round:
            next_round = now + args.interval
            for studio in range(1, 6):
                sender.sendto(f"TOLVO_IP:{args.claimed} STUDIO:{studio}".encode(), ("127.0.0.1", ANNOUNCE_PORT))
                sent += 1
            for port in host_sockets():
                targets.add(port)
                for text in ("CFG:OK", f"TOLVO_IP:{args.claimed}", "STUDIO:OK 3", "BRIGHT:OK 5"):
                    sender.sendto(text.encode(), ("127.0.0.1", port))
                    sent += 1
        for s in listeners:
            while True:
                try:
                    data, source = s.recvfrom(2048)
                except BlockingIOError:
                    break
                heard.append(f"{s.getsockname()[1]} {source[0]} {data[:40]!r}")
        time.sleep(0.02)

    with open(args.report, "w") as report:
        report.write(f"sent {sent}\ntargets {len(targets)}\nheard {len(heard)}\n")
        for line in heard:
            report.write(line + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

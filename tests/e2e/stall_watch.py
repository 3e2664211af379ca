#!/usr/bin/env python3
"""Notes the moments the host, or the whole machine, ran nothing.

  stall_watch.py watch OUT [--min-ms N]
      A thread that asks to sleep 5 ms and wakes much later was not scheduled in between:
      the machine was saturated or paused (a virtual machine's host can stop it for a
      second). Each such stall of at least N ms (default 50) becomes a line of OUT.

  stall_watch.py freeze OUT MS PID...
      Freezes the processes (SIGSTOP) for MS milliseconds, as a machine that stalls would,
      then lets them go on, and adds the freeze to OUT.

The Ardour run excuses a late lamp datagram only by the stalls in OUT, so a plug-in that is
late on its own still fails. A line is "mono_from mono_to wall_from wall_to": the stall on
the monotonic clock (the clock of Ardour's Lua runner) and in local wall-clock milliseconds
of the day (the clock of the lamp's log).
"""

import argparse
import os
import signal
import sys
import time


def wall_ms_of_day(seconds):
    local = time.localtime(seconds)
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + int((seconds % 1) * 1000)


def stall_line(mono_from, mono_to, wall_from, wall_to):
    return "%d %d %d %d\n" % (mono_from * 1000, mono_to * 1000, wall_ms_of_day(wall_from), wall_ms_of_day(wall_to))


def watch(out_path, min_ms):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    with open(out_path, "a", buffering=1) as out:
        last_mono, last_wall = time.monotonic(), time.time()
        while True:
            time.sleep(0.005)
            mono, wall = time.monotonic(), time.time()
            if (mono - last_mono) * 1000 >= min_ms:
                out.write(stall_line(last_mono, mono, last_wall, wall))
            last_mono, last_wall = mono, wall


def freeze(out_path, ms, pids):
    mono_from, wall_from = time.monotonic(), time.time()
    try:
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        time.sleep(ms / 1000)
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    mono_to, wall_to = time.monotonic(), time.time()

    with open(out_path, "a") as out:
        out.write(stall_line(mono_from, mono_to, wall_from, wall_to))
    print("stall_watch: froze %s for %d ms" % (" ".join(map(str, pids)), (mono_to - mono_from) * 1000))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    w = commands.add_parser("watch")
    w.add_argument("out")
    w.add_argument("--min-ms", type=float, default=50.0)
    f = commands.add_parser("freeze")
    f.add_argument("out")
    f.add_argument("ms", type=int)
    f.add_argument("pids", type=int, nargs="+")
    args = parser.parse_args()

    if args.command == "watch":
        watch(args.out, args.min_ms)
    else:
        freeze(args.out, args.ms, args.pids)


if __name__ == "__main__":
    main()

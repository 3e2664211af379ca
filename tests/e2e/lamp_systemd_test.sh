#!/usr/bin/env bash
# tolvo-lamp's unit under a real systemd (systemd-nspawn boots a Debian root with systemd as
# PID 1 and a private network of loopback alone): the unit starts (Type=notify: only once
# the lamp says READY=1), its watchdog is fed, the journal has each line's priority, a lamp
# frozen by SIGSTOP is killed by the watchdog and restarted, and it stops with status 0.
#
# usage: lamp_systemd_test.sh <root> <tolvo-lamp program> <packaging folder>
#   <root>: a bookworm root with systemd, e.g.
#     debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm <root>
#   The lamp, its libraries, the unit, its settings file and a check service are copied in; the
#   check's log is printed and judged here. Needs systemd-nspawn (Debian systemd-container).
set -euo pipefail

root="${1:?usage: lamp_systemd_test.sh <root> <tolvo-lamp> <packaging folder>}"
lamp="${2:?tolvo-lamp program missing}"
packaging="${3:?packaging folder missing}"
source "$(dirname "$0")/report.sh" lamp_systemd
command -v systemd-nspawn > /dev/null || fail "no systemd-nspawn (Debian systemd-container)"
[ -x "$root/lib/systemd/systemd" ] || fail "no systemd in $root"

# The program and the libraries it links that the root lacks (the same bookworm).
install -D -m 0755 "$lamp" "$root/usr/bin/tolvo-lamp"
ldd "$lamp" | awk '$3 ~ /^\// { print $3 }' | while read -r library; do
    [ -e "$root$library" ] || install -D -m 0644 "$(readlink -f "$library")" "$root$library"
done
install -D -m 0644 "$packaging/tolvo-lamp.service" "$root/etc/systemd/system/tolvo-lamp.service"
install -D -m 0644 "$packaging/tolvo-lamp.default" "$root/etc/default/tolvo-lamp"

# A short watchdog, so a frozen lamp is caught within the test's time; SIGKILL rather than the
# default SIGABRT, so the frozen lamp leaves no core dump to the machine's core handler.
install -D -m 0644 /dev/stdin "$root/etc/systemd/system/tolvo-lamp.service.d/test.conf" << 'UNIT'
[Service]
WatchdogSec=4
WatchdogSignal=SIGKILL
UNIT

install -D -m 0755 /dev/stdin "$root/usr/local/bin/lamp-check" << 'CHECK'
#!/bin/bash
exec > /lamp-check.log 2>&1
show() { systemctl show -p "$1" --value tolvo-lamp; }
systemctl start tolvo-lamp && echo "started: $(show ActiveState) $(show SubState)"
first=$(show WatchdogTimestampMonotonic)
printf 'BRIGHT:40' > /dev/udp/127.0.0.1/4212   # the plug-in sets a brightness: kept in the state directory
sleep 5
second=$(show WatchdogTimestampMonotonic)
echo "watchdog: $first -> $second"
echo "state file: $(grep -c '^brightness=40$' /var/lib/tolvo-lamp/state 2>/dev/null || echo none)"
echo "systemd on the unit's settings: $(journalctl -b -o cat --no-pager | grep -i -E 'tolvo-lamp.service:.*(BPF|IPAddress|SocketBind|not supported)' | sort -u | tr '\n' ' ')"
echo "journal notice: $(journalctl -u tolvo-lamp -p notice -o cat --no-pager | grep -c 'tolvo-lamp ready')"
echo "journal err from the lamp: $(journalctl -u tolvo-lamp -p err -o cat --no-pager _COMM=tolvo-lamp | wc -l)"
pid=$(show MainPID)
kill -STOP "$pid"
sleep 10
echo "after freezing: restarts $(show NRestarts), new pid $([ "$(show MainPID)" != "$pid" ] && echo yes || echo no), $(show ActiveState)"
journalctl -u tolvo-lamp -o cat --no-pager | grep -i 'watchdog' | head -3
systemctl stop tolvo-lamp
echo "stopped: $(show ActiveState) result $(show Result) status $(show ExecMainStatus)"
echo "lamp-check done"
systemctl poweroff
CHECK
install -D -m 0644 /dev/stdin "$root/etc/systemd/system/lamp-check.service" << 'UNIT'
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/bin/lamp-check
[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/lamp-check.service "$root/etc/systemd/system/multi-user.target.wants/lamp-check.service"
rm -f "$root/lamp-check.log"

# --private-network: the container has loopback alone; nothing it does reaches a network.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=0 timeout 120 systemd-nspawn --quiet --register=no --keep-unit -D "$root" --boot --private-network \
    > "$root.console.log" 2>&1 || true

log="$root/lamp-check.log"
[ -f "$log" ] || { tail -n 40 "$root.console.log" >&2; fail "the check did not run"; }
sed 's/^/lamp_systemd: /' "$log"
grep -q '^started: active running$' "$log" || fail "the unit did not start (Type=notify)"
read -r first second < <(sed -n 's/^watchdog: \([0-9]*\) -> \([0-9]*\)$/\1 \2/p' "$log")
{ [ -n "${first:-}" ] && [ "$first" -gt 0 ] && [ "$second" -gt "$first" ]; } || fail "the watchdog was not fed"
grep -q '^journal notice: 1$' "$log" || fail "the ready line is not in the journal at notice priority"
grep -q '^state file: 1$' "$log" || fail "the brightness was not kept in the state directory (%S)"
grep -q '^journal err from the lamp: 0$' "$log" || fail "the lamp logged errors"
grep -q '^after freezing: restarts 1, new pid yes, active$' "$log" || fail "a frozen lamp was not restarted by the watchdog"
grep -q '^stopped: inactive result success status 0$' "$log" || fail "the lamp did not stop cleanly"
say passed

#!/usr/bin/env bash
# Runs the demo host as a test: it exits non-zero when the lamp did not follow.
#
# usage: demo_test.sh namespace|refusal <tolvo-demo program> <lamp-sim program>
#
#   namespace  the demo as scripts/run starts it: the lamp at its setup address 192.168.4.1
#   refusal    the demo where a network interface other than loopback is present (made in
#              a namespace of its own, where it carries nothing off the machine): it must
#              refuse, say how to run it, and send nothing; a watcher at 192.168.4.1,
#              started before the interface appeared, proves nothing went there
#
# Must run inside the private network namespace of scripts/isolated.
set -euo pipefail

mode="${1:?usage: demo_test.sh namespace|refusal <tolvo-demo> <lamp-sim>}"
demo="${2:?tolvo-demo program missing}"
lampsim="${3:?lamp-sim program missing}"

here=$(cd "$(dirname "$0")" && pwd)
source "$here/report.sh" demo_test
source "$here/../../scripts/isolation.sh"
isolation_require demo_test
[ -x "$demo" ] || fail "no demo at $demo"

work=$(mktemp -d /tmp/tolvo-demo-test.XXXXXX)
watch_pid=""
cleanup()
{
    if [ -n "$watch_pid" ]; then kill "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"

case "$mode" in
    namespace)
        "$demo" | tee "$work/demo.out"
        grep -q 'the lamp stands at its setup address 192.168.4.1' "$work/demo.out" || fail "the demo did not use the lamp's setup address"
        # The timing checks ran (the demo itself fails when one of them does).
        grep -q 'ok .*REC:1 [0-9]* ms after the first recording block (at most 300 ms)' "$work/demo.out" || fail "no timed REC:1"
        grep -q 'ok .*repeat of REC:1 [0-9]* ms after the previous one' "$work/demo.out" || fail "no timed repeat"
        grep -q 'ok .*REC:0 [0-9]* ms after "transport stopped" (at most 700 ms)' "$work/demo.out" || fail "no timed REC:0"
        ;;
    refusal)
        [ -x "$lampsim" ] || fail "no lamp-sim at $lampsim"
        # A namespace of its own with the lamp's setup address; no session bus reachable.
        # shellcheck disable=SC2016  # single-quoted on purpose: the inner shell expands it
        unshare --net -- env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus bash -c '
            set -u
            ip link set lo up
            ip addr add 192.168.4.1/32 dev lo
            "$2" --address 192.168.4.1 --all-studios --no-color > "$3/watch.log" 2>&1 &
            watcher=$!
            for _ in $(seq 100); do grep -q "^lamp-sim ready" "$3/watch.log" && break; sleep 0.05; done
            grep -q "^lamp-sim ready" "$3/watch.log" || { cat "$3/watch.log" >&2; exit 3; }
            # The kernel may lack the dummy driver; a bridge without ports carries nothing either.
            ip link add tolvo-extra0 type dummy 2> /dev/null || ip link add tolvo-extra0 type bridge
            rc=0
            "$1" > "$3/demo.out" 2> "$3/demo.err" || rc=$?
            sleep 0.3
            kill -INT "$watcher"
            wait "$watcher" || true
            exit "$rc"' demo "$demo" "$lampsim" "$work" && rc=0 || rc=$?
        cat "$work/demo.out" "$work/demo.err"
        [ "$rc" -eq 2 ] || fail "the demo with an extra interface exited $rc, not 2 (refused)"
        grep -q "refusing to run: .*tolvo-extra0" "$work/demo.err" || fail "the demo did not name the extra interface"
        grep -q "bash scripts/isolated" "$work/demo.err" || fail "the demo did not say how to get a private namespace"
        [ ! -s "$work/demo.out" ] || fail "the demo printed before it refused"
        stopped=$(grep '^lamp-sim stopped' "$work/watch.log" || true)
        case "$stopped" in
            "lamp-sim stopped: 0 received,"*) say "refused, and nothing reached 192.168.4.1" ;;
            *) cat "$work/watch.log" >&2; fail "the refused demo sent to 192.168.4.1 ($stopped)" ;;
        esac
        ;;
    *)
        fail "unknown mode $mode"
        ;;
esac

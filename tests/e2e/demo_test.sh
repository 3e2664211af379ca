#!/usr/bin/env bash
# Runs the demo host as a test: it exits non-zero when the lamp did not follow.
#
# usage: demo_test.sh namespace|loopback <tolvo-demo program> <lamp-sim program>
#
#   namespace  the demo as scripts/run starts it: the lamp at its setup address 192.168.4.1
#   loopback   the demo as it runs where no namespace can be made (TOLVO_NETNS unset): its
#              lamp on 127.0.0.1, while a watcher at 192.168.4.1 proves nothing went there
#
# Must run inside the private network namespace of scripts/isolated.
set -euo pipefail

mode="${1:?usage: demo_test.sh namespace|loopback <tolvo-demo> <lamp-sim>}"
demo="${2:?tolvo-demo program missing}"
lampsim="${3:?lamp-sim program missing}"

fail() { echo "demo_test: $*" >&2; exit 1; }

[ "${TOLVO_NETNS:-}" = 1 ] || fail "refusing to run outside a private network namespace (use scripts/isolated)"
others=$(ip -o link show | awk -F': ' '$2 != "lo" { print $2 }')
[ -z "$others" ] || fail "refusing to run: interface(s) $others present"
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
    loopback)
        [ -x "$lampsim" ] || fail "no lamp-sim at $lampsim"
        watch_log="$work/watch.log"
        "$lampsim" --address 192.168.4.1 --all-studios --no-color > "$watch_log" 2>&1 &
        watch_pid=$!
        for _ in $(seq 100); do grep -q '^lamp-sim ready' "$watch_log" && break; sleep 0.05; done
        grep -q '^lamp-sim ready' "$watch_log" || fail "the watcher at 192.168.4.1 did not start"

        env -u TOLVO_NETNS "$demo" | tee "$work/demo.out"
        grep -q 'no private network namespace' "$work/demo.out" || fail "the demo did not notice it had no namespace"

        kill -INT "$watch_pid"
        wait "$watch_pid" || true
        watch_pid=""
        stopped=$(grep '^lamp-sim stopped' "$watch_log" || true)
        case "$stopped" in
            "lamp-sim stopped: 0 received,"*) echo "demo_test: nothing reached 192.168.4.1" ;;
            *) cat "$watch_log" >&2; fail "the demo without a namespace sent to 192.168.4.1 ($stopped)" ;;
        esac
        ;;
    *)
        fail "unknown mode $mode"
        ;;
esac

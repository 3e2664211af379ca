#!/usr/bin/env bash
# Plays the built plug-in in a real DAW: Ardour's headless Lua session runner with its
# Dummy backend (no sound card, JACK or display) loads the VST3 or LV2 bundle, and the
# lamp simulator stands at the lamp's setup address. ardour_session.lua runs the session
# and checks what the lamp received.
#
# usage: ardour_test.sh vst3|lv2 <plug-in artefacts folder> <lamp-sim program>
#
# Must run inside the private network namespace of scripts/isolated: the plug-in probes
# 192.168.4.1, which only there is a local address.
set -euo pipefail

format="${1:?usage: ardour_test.sh vst3|lv2 <artefacts folder> <lamp-sim program>}"
artefacts="${2:?artefacts folder missing}"
lampsim="${3:?lamp-sim program missing}"
here=$(cd "$(dirname "$0")" && pwd)
lv2_uri="urn:dornquist:korbelin:tolvo-recording-light"

fail() { echo "ardour_test: $*" >&2; exit 1; }

source "$here/../../scripts/isolation.sh"
isolation_require ardour_test
case "$(ip -o addr show dev lo)" in *" 192.168.4.1/"*) ;; *) fail "192.168.4.1 is not on lo" ;; esac

source "$here/ardour_common.sh"
bundle=$(ardour_bundle "$format" "$artefacts")
[ -x "$lampsim" ] || fail "no lamp-sim at $lampsim"
ardour_find_tools

work=$(mktemp -d /tmp/tolvo-ardour.XXXXXX)
pids=()
cleanup()
{
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
ardour_home "$work"
mkdir -p "$work/session"

if [ "$format" = vst3 ]; then
    ardour_scan "$bundle" || fail "ardour-vst3-scanner failed on $bundle"
fi

log="$work/lamp.log"
start_lamp "$log" lamp-sim "$lampsim" --address 192.168.4.1 --config-port 4212 --studio 1 --no-color

# During the take the session asks for a plug-in scan, as a host's rescan would run one: the
# scanner makes and destroys an instance in a process of its own, with the lamp's address
# already saved.
trigger="$work/scan-now"
if [ "$format" = vst3 ]; then
    (
        for _ in $(seq 1200); do [ -e "$trigger" ] || [ -e "$trigger.stop" ] && break; sleep 0.1; done
        if [ -e "$trigger" ]; then
            ardour_scan "$bundle" > "$work/scan.log" 2>&1 \
                && echo "ardour_test: plug-in scanner ran during the take" || echo "ardour_test: the plug-in scanner failed during the take"
        fi
    ) &
    scan_pid=$!
fi

out="$work/ardour.out"
started=$(date +%s%N)
set +e
env VST3_PATH="$(dirname "$bundle")" LV2_PATH="$(dirname "$bundle")" \
    TOLVO_FORMAT="$format" TOLVO_LAMP_LOG="$log" TOLVO_SESSION_DIR="$work/session/tolvo-e2e" \
    TOLVO_LV2_URI="$lv2_uri" TOLVO_SCAN_TRIGGER="$trigger" TOLVO_RECORD_STARTS="${TOLVO_RECORD_STARTS:-0}" \
    TOLVO_E2E_DIR="$here" timeout $((120 + 3 * ${TOLVO_RECORD_STARTS:-0})) "$ardour_runner" "$here/ardour_session.lua" > "$out" 2>&1
status=$?
set -e
if [ -n "${scan_pid:-}" ]; then
    touch "$trigger.stop"
    wait "$scan_pid" || true
fi
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))

grep '^ardour-e2e: ' "$out" | sed 's/^ardour-e2e: //' || true
summary=$(grep -E '^ardour-e2e: [0-9]+ passed, [0-9]+ failed$' "$out" | tail -n 1 || true)
echo "ardour_test: $format session took ${elapsed_ms} ms, runner exit status $status"

# A crash on the way out (the plug-in is destroyed there too) fails as much as a wrong lamp state.
if [ "$status" -ne 0 ] || ! [[ "$summary" =~ ^ardour-e2e:\ [1-9][0-9]*\ passed,\ 0\ failed$ ]]; then
    echo "---- Ardour's own output ----" >&2
    grep -v '^ardour-e2e: ' "$out" | tail -n 40 >&2
    fail "$format: the lamp did not follow Ardour${summary:+ ($summary)}"
fi

#!/usr/bin/env bash
# Plays the built plug-in in a real DAW: Ardour's headless Lua session runner with its
# Dummy backend (no sound card, JACK or display) loads the VST3 or LV2 bundle, and the
# lamp simulator stands at the lamp's setup address. ardour_session.lua runs the session
# and checks what the lamp received.
#
# usage: ardour_test.sh vst3|lv2 <plug-in artefacts folder> <lamp-sim program> [scenario]
#
# Scenarios of a real studio network (the session's checks are the same in each):
#   impostor   another host claims every second to be the lamp at a third address
#              (announcements for every studio, "CFG:OK" and "TOLVO_IP:" replies to the
#              plug-in's sockets); the claimed address must hear nothing and the settings
#              file must keep the real lamp's address.
#   two-lamps  a second lamp of studio 1 (at the door) announces itself beside the first;
#              both must see the same changes, so neither goes dark during the take.
#   plain      nothing on the network; instead Ardour is frozen whole for 2.5 s mid-take
#              and the plug-in switched off for 2 s after that (REC must hold through
#              both), and at the end a new instance records and the session is closed
#              mid-take while the lamp loses the first OFF (a repeat must darken it).
#   export     the session is exported after the take (offline, faster than real time:
#              the lamp stays dark), and the run ends there.
#   wifi-drop  the lamp's network drops for 11 s as the take's transport stops (its
#              address leaves the namespace's network, its socket stays open): the OFF
#              that could not leave must reach it once the network is back.
#
# Must run inside the private network namespace of scripts/isolated: the plug-in probes
# 192.168.4.1, which only there is a local address.
set -euo pipefail

format="${1:?usage: ardour_test.sh vst3|lv2 <artefacts folder> <lamp-sim program>}"
artefacts="${2:?artefacts folder missing}"
lampsim="${3:?lamp-sim program missing}"
scenario="${4:-plain}"
case "$scenario" in plain|export|impostor|two-lamps|wifi-drop) ;; *) echo "ardour_test: unknown scenario $scenario" >&2; exit 2 ;; esac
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
addresses=()
cleanup()
{
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    # The suite's namespace is shared with the tests after this one: leave it as found.
    for address in "${addresses[@]}"; do ip addr del "$address/32" dev lo 2>/dev/null || true; done
    ip addr add 192.168.4.1/32 dev lo 2>/dev/null || true   # a Wi-Fi drop cut short
    rm -rf "$work"
}
add_address()
{
    ip addr add "$1/32" dev lo
    addresses+=("$1")
}
trap cleanup EXIT
ardour_home "$work"
mkdir -p "$work/session"

if [ "$format" = vst3 ]; then
    ardour_scan "$bundle" || fail "ardour-vst3-scanner failed on $bundle"
fi

# A machine that runs none of its processes for a moment (saturated, or a virtual machine
# paused by its host) makes any datagram late: the session excuses lateness only by the
# stalls this watcher saw.
stalls="$work/stalls.log"
python3 "$here/stall_watch.py" watch "$stalls" &
pids+=($!)

log="$work/lamp.log"
lamp_args=(--address 192.168.4.1 --config-port 4212 --studio 1 --no-color)
# The plain and export runs find the lamp by its answer to the probe; the others by its announcements too.
case "$scenario" in
    plain) lamp_args+=(--lose-off-on-signal) ;;
    export) ;;
    *) lamp_args+=(--announce-ms 2000) ;;
esac
start_lamp "$log" lamp-sim "$lampsim" "${lamp_args[@]}"
lamp_pid=${pids[-1]}

if [ "$scenario" = impostor ]; then
    add_address 192.168.4.66
    add_address 192.168.4.77
    impostor_report="$work/impostor.report"
    start_lamp "$work/impostor.log" lamp-impostor python3 "$here/lamp_impostor.py" \
        --own 192.168.4.66 --claimed 192.168.4.77 --report "$impostor_report"
    impostor_pid=${pids[-1]}
fi

if [ "$scenario" = two-lamps ]; then
    # The door's lamp starts once the plug-in has connected to the first, so the first is the
    # one it found (and the session's checks read); from then on both announce studio 1.
    add_address 192.168.4.2
    door_log="$work/door-lamp.log"
    (
        for _ in $(seq 300); do grep -q 'STUDIO?' "$log" && break; sleep 0.05; done
        exec "$lampsim" --address 192.168.4.2 --config-port 4212 --studio 1 --announce-ms 2000 --no-color
    ) > "$door_log" 2>&1 &
    pids+=($!)
fi

# During the take the session asks for a plug-in scan, as a host's rescan would run one: the
# scanner makes and destroys an instance in a process of its own, with the lamp's address
# already saved.
trigger="$work/scan-now"
if [ "$format" = vst3 ]; then
    (
        for _ in $(seq 1200); do [ -e "$trigger" ] || [ -e "$trigger.stop" ] && break; sleep 0.1; done
        if [ -e "$trigger" ]; then
            # The session checks this answer at the end of the take: a scan that failed, or
            # had not finished by then, fails the run.
            if ardour_scan "$bundle" > "$work/scan.log" 2>&1; then
                echo ok > "$trigger.tmp"
            else
                echo "failed: $(tail -n 3 "$work/scan.log" | tr '\n' ' ')" > "$trigger.tmp"
            fi
            mv "$trigger.tmp" "$trigger.done"
        fi
    ) &
    scan_pid=$!
fi

drop_trigger=""
if [ "$scenario" = wifi-drop ]; then
    drop_trigger="$work/drop-now"
    (
        for _ in $(seq 1800); do [ -e "$drop_trigger" ] && break; sleep 0.05; done
        if [ -e "$drop_trigger" ]; then
            ip addr del 192.168.4.1/32 dev lo
            touch "$drop_trigger.done"
            sleep 11
            ip addr add 192.168.4.1/32 dev lo
            echo "ardour_test: the lamp's network was away for 11 s"
        fi
    ) &
    pids+=($!)
fi

# The plain run also freezes Ardour whole for 2.5 s mid-take, as a machine that stalls
# would: on waking, the lamp must go on showing REC, whatever thread of Ardour runs first.
# At its end it has the lamp lose the OFF of the session closing (lamp-sim arms the loss on
# SIGUSR1 and says so in its log, which the session waits for).
freeze_trigger=""
lose_trigger=""
export_dir=""
if [ "$scenario" = plain ]; then
    freeze_trigger="$work/freeze-now"
    (
        for _ in $(seq 1800); do [ -e "$freeze_trigger" ] && break; sleep 0.05; done
        if [ -e "$freeze_trigger" ]; then
            sleep 1
            frozen=()
            for pid in $(pgrep -f -- ardour_session.lua); do
                [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = timeout ] || frozen+=("$pid")
            done
            # The session checks the stall log for the freeze: none written fails the run.
            [ "${#frozen[@]}" -eq 0 ] || python3 "$here/stall_watch.py" freeze "$stalls" 2500 "${frozen[@]}"
        fi
    ) &
    pids+=($!)

    lose_trigger="$work/lose-now"
    (
        for _ in $(seq 3600); do [ -e "$lose_trigger" ] && break; sleep 0.05; done
        [ -e "$lose_trigger" ] && kill -USR1 "$lamp_pid"
    ) &
    pids+=($!)
fi
if [ "$scenario" = export ]; then
    export_dir="$work/export"
    mkdir -p "$export_dir"
fi

out="$work/ardour.out"
started=$(date +%s%N)
set +e
env VST3_PATH="$(dirname "$bundle")" LV2_PATH="$(dirname "$bundle")" \
    TOLVO_FORMAT="$format" TOLVO_LAMP_LOG="$log" TOLVO_SESSION_DIR="$work/session/tolvo-e2e" \
    TOLVO_LV2_URI="$lv2_uri" TOLVO_SCAN_TRIGGER="$trigger" TOLVO_DROP_TRIGGER="$drop_trigger" TOLVO_STALL_LOG="$stalls" TOLVO_FREEZE_TRIGGER="$freeze_trigger" \
    TOLVO_SCENARIO="$scenario" TOLVO_EXPORT_DIR="$export_dir" TOLVO_LOSE_TRIGGER="$lose_trigger" TOLVO_RECORD_STARTS="${TOLVO_RECORD_STARTS:-0}" \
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
if [ -s "$stalls" ]; then
    echo "ardour_test: stalls noted (the machine's, or a freeze of Ardour): $(awk '{ n++; ms += $2 - $1; if ($2 - $1 > longest) longest = $2 - $1 } END { printf "%d ms in %d stalls, the longest %d ms", ms, n, longest }' "$stalls")"
fi

# A crash on the way out (the plug-in is destroyed there too) fails as much as a wrong lamp state.
if [ "$status" -ne 0 ] || ! [[ "$summary" =~ ^ardour-e2e:\ [1-9][0-9]*\ passed,\ 0\ failed$ ]]; then
    echo "---- Ardour's own output ----" >&2
    grep -v '^ardour-e2e: ' "$out" | tail -n 40 >&2
    # Ardour 7.3 has died by a signal once its exporter ran (seen under gdb: the exporter's
    # port channels freed twice). The export run says so, with every check before it passed,
    # for its driver to run it again.
    if [ "$scenario" = export ] && [ "$status" -ge 128 ] && grep -q '^ardour-e2e: ok    the session holds the take to export' "$out" \
        && ! grep -q '^ardour-e2e: FAIL' "$out"; then
        echo "ardour_test: Ardour died by signal $((status - 128)) after its exporter ran, every check so far passed" >&2
        exit 75
    fi
    fail "$format: the lamp did not follow Ardour${summary:+ ($summary)}"
fi

# The lamp's state changes on its studio port, repeats folded: "PLAY OFF REC ...".
lamp_changes()
{
    awk '$2 == ":4300" && ($3 == "REC" || $3 == "PLAY" || $3 == "OFF") { if ($3 != last) { printf "%s ", $3; last = $3 } }' "$1"
}

if [ "$scenario" = impostor ]; then
    kill "$impostor_pid"
    for _ in $(seq 100); do [ -s "$impostor_report" ] && break; sleep 0.05; done
    [ -s "$impostor_report" ] || fail "the impostor wrote no report"
    head -n 3 "$impostor_report" | sed 's/^/ardour_test: impostor /'
    [ "$(sed -n 's/^targets //p' "$impostor_report")" -ge 1 ] || fail "the impostor found none of the plug-in's sockets"
    [ "$(sed -n 's/^heard //p' "$impostor_report")" -eq 0 ] \
        || { cat "$impostor_report" >&2; fail "the claimed address heard from the plug-in"; }
    grep -q '<VALUE name="ip" val="192.168.4.1"/>' "$HOME/.Korbelin/Korbelin.settings" \
        || { cat "$HOME/.Korbelin/Korbelin.settings" >&2; fail "the settings file does not keep the real lamp's address"; }
    echo "ardour_test: the claimed address heard nothing; the settings file keeps 192.168.4.1"
fi

if [ "$scenario" = two-lamps ]; then
    room=$(lamp_changes "$log")
    door=$(lamp_changes "$door_log")
    echo "ardour_test: room lamp: $room"
    echo "ardour_test: door lamp: $door"
    case "$door" in *REC*) ;; *) fail "the door's lamp never showed REC" ;; esac
    [ "$room" = "$door" ] || fail "the two lamps of the studio saw different changes"
fi

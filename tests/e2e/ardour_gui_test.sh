#!/usr/bin/env bash
# Ardour's own window, on a virtual display: a session with the plug-in on a record-armed
# track opens with the plug-in's window shown, the session makes one take, and the main
# page must say which signal drives the lamp, read pixel for pixel from a screenshot of
# that window: "REC FROM HOST" for VST3 (Ardour reports recording), "PLAY COUNTS AS REC"
# for LV2 (the format cannot report it). For VST3 the page must first have said
# "NO REC FROM HOST YET", while the lamp had seen no take.
#
# usage: ardour_gui_test.sh vst3|lv2 <plug-in artefacts folder> <lamp-sim> <tolvo_signal_reference> [<screenshot.png>]
#
# Must run inside the private network namespace of scripts/isolated: the plug-in probes
# 192.168.4.1, which only there is a local address.
set -euo pipefail

format="${1:?usage: ardour_gui_test.sh vst3|lv2 <artefacts folder> <lamp-sim> <tolvo_signal_reference> [<screenshot.png>]}"
artefacts="${2:?artefacts folder missing}"
lampsim="${3:?lamp-sim program missing}"
reference="${4:?tolvo_signal_reference missing}"
keep="${5:-}"
here=$(cd "$(dirname "$0")" && pwd)
lv2_uri="urn:dornquist:korbelin:tolvo-recording-light"

source "$here/report.sh" ardour_gui_test

source "$here/../../scripts/isolation.sh"
isolation_require ardour_gui_test
case "$(ip -o addr show dev lo)" in *" 192.168.4.1/"*) ;; *) fail "192.168.4.1 is not on lo" ;; esac

source "$here/ardour_common.sh"
bundle=$(ardour_bundle "$format" "$artefacts")
[ -x "$lampsim" ] || fail "no lamp-sim at $lampsim"
[ -x "$reference" ] || fail "no tolvo_signal_reference at $reference"
for tool in ardour Xvfb import convert xwininfo python3; do
    command -v "$tool" > /dev/null || fail "$tool not found (scripts/bootstrap installs ardour, xvfb, imagemagick, x11-utils, python3)"
done
ardour_find_tools

work=$(mktemp -d /tmp/tolvo-ardour-gui.XXXXXX)
pids=()
cleanup()
{
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    sleep 0.5
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
ardour_home "$work"
mkdir -p "$work/session" "$work/refs"
export VST3_PATH="$artefacts/VST3" LV2_PATH="$artefacts/LV2"

# The texts the page can show there, drawn as the window draws them.
"$reference" "$work/refs/none.ppm"
"$reference" "$work/refs/rec-from-host.ppm" "REC FROM HOST"
"$reference" "$work/refs/play-counts-as-rec.ppm" "PLAY COUNTS AS REC"
"$reference" "$work/refs/no-rec-from-host-yet.ppm" "NO REC FROM HOST YET"
"$reference" "$work/refs/no-host-transport.ppm" "NO HOST TRANSPORT"
# The references other than $1, into others (the page must match $1 and none of them).
refs() { local r; others=(); for r in "$work"/refs/*.ppm; do [ "$(basename "$r")" = "$1" ] || others+=("$r"); done; }

if [ "$format" = vst3 ]; then
    ardour_scan "$bundle" || fail "ardour-vst3-scanner failed on $bundle"
fi

log="$work/lamp.log"
start_lamp "$log" lamp-sim "$lampsim" --address 192.168.4.1 --config-port 4212 --studio 1 --no-color

env TOLVO_FORMAT="$format" TOLVO_LV2_URI="$lv2_uri" TOLVO_SESSION_DIR="$work/session/tolvo-gui" TOLVO_E2E_DIR="$here" \
    timeout 60 "$ardour_runner" "$here/ardour_gui_session.lua" > "$work/session.out" 2>&1 || true
grep -q '^gui-session: ready' "$work/session.out" || { tail -n 20 "$work/session.out" >&2; fail "session not made"; }
session="$work/session/tolvo-gui/tolvo-gui.ardour"

# The take starts well after the window is up (the "before" check needs it) and lasts long
# enough for the lamp to hear it.
take_at=12 take_for=4
python3 "$here/ardour_gui.py" prepare "$session" "$take_at" "$take_for"

# Ardour's first start asks nothing (been here before), starts the Dummy backend by itself
# and sends no announcements request (-a; there is no network here anyway).
mkdir -p "$XDG_CONFIG_HOME/ardour7"
touch "$XDG_CONFIG_HOME/ardour7/.a7"
cat > "$XDG_CONFIG_HOME/ardour7/config" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="" device="Silence" input-device="Silence" output-device="Silence"
               sample-rate="48000" buffer-size="1024" n-periods="0" input-latency="0" output-latency="0"
               lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="" lru="1"><MIDIDevices/></State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
XML

# -displayfd: the server picks a free display, so it never collides with another one.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY

ardour -a -n "$session" > "$work/ardour.out" 2>&1 &
ardour_pid=$!
pids+=("$ardour_pid")
started=$(date +%s)

show_ardour() { echo "---- Ardour's own output ----" >&2; tail -n 30 "$work/ardour.out" >&2; }

# The lamp simulator's log: "<time>  :<port>  REC|PLAY|OFF  from <sender>"; studio 1 listens on 4300.
took_place() { grep -q '  :4300  REC  from ' "$log"; }
took_end() { awk '/  :4300  REC  from /{r=1} r && /  :4300  OFF  from /{f=1} END{exit !f}' "$log"; }

if [ "$format" = vst3 ]; then
    # Blocks have run, the transport has not recorded: the page must not claim anything yet.
    refs no-rec-from-host-yet.ppm
    python3 "$here/ardour_gui.py" check "$work/refs/no-rec-from-host-yet.ppm" "${others[@]}" --timeout "$take_at" \
        || { show_ardour; fail "vst3: before the take the page did not say NO REC FROM HOST YET"; }
    ! took_place || fail "vst3: the take began before the window could be read (machine too slow for a ${take_at} s start)"
fi

# The take: the lamp shows REC while Ardour records, then goes off.
for _ in $(seq 600); do took_place && break; kill -0 "$ardour_pid" || break; sleep 0.1; done
took_place || { show_ardour; tail -n 20 "$log" >&2; fail "$format: the lamp never showed REC (no take?)"; }
for _ in $(seq 300); do took_end && break; sleep 0.1; done
took_end || { tail -n 20 "$log" >&2; fail "$format: the lamp was not switched off after the take"; }

case "$format" in
    vst3) expected=rec-from-host.ppm ;;
    lv2)  expected=play-counts-as-rec.ppm ;;
esac
refs "$expected"
python3 "$here/ardour_gui.py" check "$work/refs/$expected" "${others[@]}" --timeout 10 ${keep:+--keep "$keep"} \
    || { show_ardour; fail "$format: after the take the page does not read ${expected%.ppm}"; }
kill -0 "$ardour_pid" 2>/dev/null || fail "Ardour exited during the test"
say "$format passed in $(( $(date +%s) - started )) s of Ardour"

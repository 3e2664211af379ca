#!/usr/bin/env bash
# The software lamp in the studio's place: Ardour's headless session runner records with the
# VST3 plug-in, the plug-in finds tolvo-lamp only through its announcements on port 4211
# (nothing stands at the setup address 192.168.4.1), and headless Chromium, showing the
# lamp's page, must show "REC" while Ardour records and go dark after the stop.
#
# usage: lamp_ardour_test.sh <plug-in artefacts folder> <tolvo-lamp program> <python3>
#
# Must run inside the private network namespace of scripts/isolated.
set -euo pipefail

artefacts="${1:?usage: lamp_ardour_test.sh <artefacts folder> <tolvo-lamp> <python3>}"
lamp="${2:?tolvo-lamp program missing}"
python="${3:?python3 missing}"
here=$(cd "$(dirname "$0")" && pwd)
address=127.0.0.20
page_port=8420

fail() { echo "lamp_ardour_test: $*" >&2; exit 1; }

source "$here/../../scripts/isolation.sh"
isolation_require lamp_ardour_test

bundle="$artefacts/VST3/Tolvo Recording Light.vst3"
[ -d "$bundle" ] || fail "no bundle at $bundle"
[ -x "$lamp" ] || fail "no tolvo-lamp at $lamp"
command -v chromium > /dev/null || fail "chromium not found (scripts/bootstrap installs it)"
runner=$(command -v ardour7-lua || true)
[ -n "$runner" ] || fail "ardour7-lua not found (scripts/bootstrap installs ardour)"
scanner=$(dpkg -L ardour 2>/dev/null | grep '/ardour-vst3-scanner$' | head -n 1 || true)
[ -x "$scanner" ] || fail "ardour-vst3-scanner not found"

work=$(mktemp -d /tmp/tolvo-lamp-ardour.XXXXXX)
pids=()
cleanup()
{
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    [ -n "${TOLVO_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$HOME" "$work/session"

LD_LIBRARY_PATH="$(dirname "$scanner")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$scanner" -f -q "$bundle" \
    || fail "ardour-vst3-scanner failed on $bundle"

"$lamp" --address "$address" --http-port "$page_port" --announce-ms 1000 --announce-target 127.0.0.1 \
    --no-color > "$work/lamp.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^tolvo-lamp ready' "$work/lamp.log" && break; sleep 0.05; done
grep -q '^tolvo-lamp ready' "$work/lamp.log" || { cat "$work/lamp.log" >&2; fail "tolvo-lamp did not start"; }
head -n 1 "$work/lamp.log"

: > "$work/page.changes"
"$python" "$here/lamp_page_watch.py" "http://$address:$page_port/" "$work/page.changes" 300 > "$work/page.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/page.changes" ] && break; sleep 0.05; done
[ -s "$work/page.changes" ] || { cat "$work/page.log" >&2; fail "Chromium did not show the page"; }

set +e
env VST3_PATH="$(dirname "$bundle")" TOLVO_LAMP_LOG="$work/lamp.log" TOLVO_PAGE_CHANGES="$work/page.changes" \
    TOLVO_SESSION_DIR="$work/session/tolvo-lamp-e2e" \
    timeout 120 "$runner" "$here/lamp_ardour_session.lua" > "$work/ardour.out" 2>&1
status=$?
set -e

grep '^lamp-e2e: ' "$work/ardour.out" | sed 's/^lamp-e2e: //' || true
echo "---- what the page showed ----"
sed 's/^/page  /' "$work/page.changes"
summary=$(grep -E '^lamp-e2e: [0-9]+ passed, [0-9]+ failed$' "$work/ardour.out" | tail -n 1 || true)


if [ "$status" -ne 0 ] || ! [[ "$summary" =~ ^lamp-e2e:\ [1-9][0-9]*\ passed,\ 0\ failed$ ]]; then
    echo "---- Ardour's own output ----" >&2
    grep -v '^lamp-e2e: ' "$work/ardour.out" | tail -n 40 >&2
    echo "---- the lamp's log ----" >&2
    tail -n 40 "$work/lamp.log" >&2
    fail "the page did not follow Ardour${summary:+ ($summary)}"
fi

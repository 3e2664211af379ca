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

source "$here/report.sh" lamp_ardour_test

source "$here/../../scripts/isolation.sh"
isolation_require lamp_ardour_test

source "$here/ardour_common.sh"
bundle=$(ardour_bundle vst3 "$artefacts")
[ -x "$lamp" ] || fail "no tolvo-lamp at $lamp"
command -v chromium > /dev/null || fail "chromium not found (scripts/bootstrap installs it)"
ardour_find_tools

work=$(mktemp -d /tmp/tolvo-lamp-ardour.XXXXXX)
pids=()
cleanup()
{
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    [ -n "${TOLVO_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
ardour_home "$work"
mkdir -p "$work/session"

ardour_scan "$bundle" || fail "ardour-vst3-scanner failed on $bundle"

start_lamp "$work/lamp.log" tolvo-lamp "$lamp" --verbose --address "$address" --http-port "$page_port" --announce-ms 1000 \
    --announce-target 127.0.0.1 --no-color

: > "$work/page.changes"
"$python" "$here/lamp_page_watch.py" "http://$address:$page_port/" "$work/page.changes" 300 > "$work/page.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/page.changes" ] && break; sleep 0.05; done
[ -s "$work/page.changes" ] || { cat "$work/page.log" >&2; fail "Chromium did not show the page"; }

set +e
env VST3_PATH="$(dirname "$bundle")" TOLVO_LAMP_LOG="$work/lamp.log" TOLVO_PAGE_CHANGES="$work/page.changes" \
    TOLVO_SESSION_DIR="$work/session/tolvo-lamp-e2e" TOLVO_E2E_DIR="$here" \
    timeout 120 "$ardour_runner" "$here/lamp_ardour_session.lua" > "$work/ardour.out" 2>&1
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

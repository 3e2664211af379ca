#!/usr/bin/env bash
# The plug-in on a studio network in the suite: a switch (a bridge in a namespace of its
# own), the DAW host running Ardour with the VST3 plug-in, the room and door lamps of
# studio 1 (lamp-sim and tolvo-lamp) and a second DAW machine, each a host of its own behind
# a veth pair, with the faults of a real studio made on it (studio_network.py lists them).
#
# usage: studio_network_test.sh <scenario> <plug-in artefacts folder> <lamp-sim> <tolvo-lamp>
#
# Must run inside the private network namespace of scripts/isolated. Everything it makes
# lives in namespaces of its own, which go with the processes holding them: the suite's
# namespace is left as it was found.
set -euo pipefail

scenario="${1:?usage: studio_network_test.sh <scenario> <artefacts folder> <lamp-sim> <tolvo-lamp>}"
artefacts="${2:?artefacts folder missing}"
lampsim="${3:?lamp-sim program missing}"
tolvolamp="${4:?tolvo-lamp program missing}"
here=$(cd "$(dirname "$0")" && pwd)

source "$here/report.sh" studio_network_test

source "$here/../../scripts/isolation.sh"
isolation_require studio_network_test
for tool in ip nft nsenter unshare sysctl python3; do
    command -v "$tool" > /dev/null || fail "$tool not found (scripts/bootstrap installs iproute2, nftables, util-linux, procps and python3)"
done

source "$here/ardour_common.sh"
# Ardour's scan cache keeps the bundle's path as given: a relative one is not found later.
bundle=$(ardour_bundle vst3 "$(realpath "$artefacts")")
[ -x "$lampsim" ] || fail "no lamp-sim at $lampsim"
[ -x "$tolvolamp" ] || fail "no tolvo-lamp at $tolvolamp"
ardour_find_tools

links_before=$(ip -o link show | awk -F': ' '{ print $2 }' | paste -sd, -)
work=$(mktemp -d /tmp/tolvo-studio.XXXXXX)
conductor=""
cleanup()
{
    [ -z "$conductor" ] || kill "$conductor" 2>/dev/null || true
    [ -z "$conductor" ] || wait "$conductor" 2>/dev/null || true
    # What the conductor started and could not end itself (the holders take their namespaces,
    # links and bridge with them).
    if [ -f "$work/pids" ]; then
        while read -r pid; do kill "$pid" 2>/dev/null || true; done < "$work/pids"
    fi
    [ -n "${TOLVO_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
ardour_home "$work"
mkdir -p "$work/session"

ardour_scan "$bundle" || fail "ardour-vst3-scanner failed on $bundle"

# The plug-in's own lamp is the room lamp, saved as a user's earlier session left it.
mkdir -p "$HOME/.Korbelin"
cat > "$HOME/.Korbelin/Korbelin.settings" <<'SETTINGS'
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="ip" val="10.77.0.11"/>
  <VALUE name="studio" val="1"/>
</PROPERTIES>
SETTINGS

set +e
VST3_PATH="$(dirname "$bundle")" python3 "$here/studio_network.py" "$scenario" "$work" "$lampsim" "$tolvolamp" \
    "$ardour_runner" "$here" &
conductor=$!
wait "$conductor"
status=$?
conductor=""
set -e

links_after=$(ip -o link show | awk -F': ' '{ print $2 }' | paste -sd, -)
[ "$links_after" = "$links_before" ] || fail "the suite's namespace has links $links_after after the run (before: $links_before)"

if [ "$status" -ne 0 ]; then
    echo "---- Ardour's own output ----" >&2
    tail -n 30 "$work/ardour.out" >&2 2>/dev/null || true
    for log in "$work"/*.log; do
        echo "---- $(basename "$log") ----" >&2
        tail -n 40 "$log" >&2
    done
    fail "$scenario: the lamps did not follow Ardour on the studio network"
fi

#!/usr/bin/env bash
# The export run in Ardour (ardour_test.sh ... export), run again when Ardour itself died
# after its exporter ran with every check passed so far (ardour_test.sh exits 75 then): a
# fault of Ardour 7.3's, not of the plug-in, about one run in three with a VST3 here. Any
# other failure, or the same death four times, fails.
#
# usage: ardour_export_test.sh vst3|lv2 <plug-in artefacts folder> <lamp-sim program>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

for attempt in 1 2 3 4; do
    bash "$here/ardour_test.sh" "$1" "$2" "$3" export
    status=$?
    [ "$status" -eq 75 ] || exit "$status"
    echo "ardour_export_test: attempt $attempt: Ardour died after its export; running the session again"
done

echo "ardour_export_test: Ardour died after its export in every attempt" >&2
exit 1

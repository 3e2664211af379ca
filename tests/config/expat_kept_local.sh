#!/usr/bin/env bash
# Each plug-in binary named holds its own libexpat with every symbol of it local: a host that
# loaded another libexpat (a font library links it) never has its calls bound to ours, nor
# ours to its. Fails when a binary exports an XML_ symbol, needs a shared libexpat, or holds
# no libexpat of its own.
set -euo pipefail
status=0
for binary in "$@"; do
    if [ ! -f "$binary" ]; then
        echo "expat_kept_local: no $binary (build the plug-in first)" >&2
        status=1
        continue
    fi
    exported=$(nm -D --defined-only "$binary" | grep -c ' XML_' || true)
    needed=$(readelf -d "$binary" | grep NEEDED | grep -c expat || true)
    own=$(nm "$binary" | grep -c ' [tT] XML_ParserCreate$' || true)
    echo "$binary: exported XML_ symbols $exported, shared libexpat needed $needed, own XML_ParserCreate $own"
    if [ "$exported" -ne 0 ] || [ "$needed" -ne 0 ] || [ "$own" -ne 1 ]; then
        status=1
    fi
done
exit $status

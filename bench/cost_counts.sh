#!/usr/bin/env bash
# Instructions per call under callgrind for processBlock (recording, bypassed, offline),
# one voice decision and one idle tick: the same from run to run, so a regression of a few
# per cent shows where wall-clock medians on a shared machine cannot tell it from noise.
#   bash bench/cost_counts.sh [BUILD_DIR]     (default: build; runs inside scripts/isolated)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build}"
program="$build/bench/tolvo_cost_counts"
[ -x "$program" ] || { echo "cost_counts: $program not built (bash scripts/build default tolvo_cost_counts)" >&2; exit 1; }
command -v valgrind > /dev/null || { echo "cost_counts: valgrind not found (scripts/bootstrap installs it)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$root/scripts/isolated" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$out/cost.%p" "$program" > "$out/log" 2>&1 \
    || { cat "$out/log" >&2; exit 1; }
calls=$(grep -m1 -o '([0-9]* calls)' "$out/log" | tr -dc '0-9')

printf '%-36s %14s\n' "case" "Ir per call"
while IFS= read -r dump; do
    name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
    [ -n "$name" ] || continue
    total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$dump")
    printf '%-36s %14d\n' "$name" $((total / calls))
done < <(printf '%s\n' "$out"/cost.* | sort -t. -k3 -n)

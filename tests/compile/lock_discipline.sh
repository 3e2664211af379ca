#!/usr/bin/env bash
# Usage: lock_discipline.sh <clang++> <flags file>
# Builds each probe of LockDiscipline.cpp with -Wthread-safety -Werror: probe 0 (every part
# reached under its lock) must compile, every other probe (one access without its lock)
# must be refused for that reason.
set -uo pipefail
compiler=$1
flags_file=$2
source_file="$(dirname "$0")/LockDiscipline.cpp"
mapfile -t flags < "$flags_file"
failed=0

for probe in 0 1 2 3 4 5 6 7; do
    output=$("$compiler" -std=c++17 -fsyntax-only -Wthread-safety -Werror=thread-safety "${flags[@]}" \
                 -DPROBE=$probe "$source_file" 2>&1)
    status=$?

    if [ "$probe" -eq 0 ]; then
        if [ $status -ne 0 ]; then
            echo "probe 0: the locked accesses were refused:"; echo "$output"; failed=1
        else
            echo "probe 0: compiles"
        fi
    elif [ $status -eq 0 ]; then
        echo "probe $probe: compiled, but touches a guarded part without its lock"; failed=1
    elif ! grep -q "requires holding\|releasing mutex\|Wthread-safety" <<< "$output"; then
        echo "probe $probe: refused for another reason:"; echo "$output" | head -20; failed=1
    else
        echo "probe $probe: refused: $(grep -m1 -o "error: .*" <<< "$output")"
    fi
done

exit $failed

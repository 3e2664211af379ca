#!/usr/bin/env bash
# Usage: lock_discipline.sh <clang++> <flags file>
# Builds each probe with -Wthread-safety -Werror: probe 0 (every part reached under its
# lock) must compile, every other probe must be refused for that reason. The probes of
# LockDiscipline.cpp reach the processor's public parts one way each; the others take one
# lock out of a copy of a source whose guarded state is private (the voice, the keeper of
# the password, the settings), so that state is shown to be checked too.
set -uo pipefail
compiler=$1
flags_file=$2
here="$(cd "$(dirname "$0")" && pwd)"
plugin="$here/../../plugin"
mapfile -t flags < "$flags_file"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

analyse()
{
    "$compiler" -std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror=thread-safety \
        "${flags[@]}" -I"$plugin" "$@" 2>&1
}

judge()
{
    local probe=$1 status=$2 output=$3

    if [ "$probe" -eq 0 ]; then
        if [ "$status" -ne 0 ]; then
            echo "probe 0: the locked accesses were refused:"; echo "$output"; failed=1
        else
            echo "probe 0: compiles"
        fi
    elif [ "$status" -eq 0 ]; then
        echo "probe $probe: compiled, but touches a guarded part without its lock"; failed=1
    elif ! grep -q "requires holding\|releasing mutex\|must be acquired before" <<< "$output"; then
        echo "probe $probe: refused for another reason:"; echo "$output" | head -20; failed=1
    else
        echo "probe $probe: refused: $(grep -m1 -o "error: .*" <<< "$output")"
    fi
}

for probe in 0 1 2 3 4 5 6 7 8 9 14; do
    output=$(analyse -DPROBE=$probe "$here/LockDiscipline.cpp")
    judge "$probe" $? "$output"
done

# Probes on private state: <number> <source> <function> <the lock taken out of that function>.
while read -r probe source function lock; do
    [ -n "$probe" ] || continue
    copy="$scratch/$(basename "$source")"
    python3 - "$plugin/$source" "$copy" "$function" "$lock" << 'PY' || { echo "probe $probe: '$lock' not found in $function of $source"; failed=1; continue; }
import re, sys
text = open(sys.argv[1]).read()
found = re.search(re.escape(sys.argv[3]) + r" ?\(", text)
start = found.start() if found else -1
at = text.find(sys.argv[4], start) if start >= 0 else -1
if at < 0:
    sys.exit(1)
open(sys.argv[2], "w").write(text[:at] + text[at + len(sys.argv[4]):])
PY
    output=$(analyse "$copy")
    judge "$probe" $? "$output"
done << 'TABLE'
10 voice/LampVoice.cpp       LampVoice::add          const GuardMutex::Held held (lock);
11 credentials/PasswordKeeper.cpp  current                 const GuardMutex::Held held (k.mutex);
12 config/AppSettings.cpp     AppSettings::getValue   const GuardMutex::Held held (lock);
13 window/PluginEditor.cpp    TolvoAudioProcessorEditor::TolvoAudioProcessorEditor    messageThread.isHere();
TABLE

exit $failed

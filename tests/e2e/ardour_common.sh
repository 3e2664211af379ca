# shellcheck shell=bash
# Shared by the scripts that run the plug-in in Ardour: where the bundles and Ardour's tools
# are, a home of the run's own, the VST3 scan cache, and a lamp program started and waited
# for. Source it after report.sh (its fail).

# ardour_bundle vst3|lv2 ARTEFACTS: prints the bundle's path; fails when it is not built.
ardour_bundle()
{
    local bundle
    case "$1" in
        vst3) bundle="$2/VST3/Tolvo Recording Light.vst3" ;;
        lv2)  bundle="$2/LV2/Tolvo Recording Light.lv2" ;;
        *)    fail "unknown format $1" ;;
    esac
    [ -d "$bundle" ] || fail "no bundle at $bundle"
    echo "$bundle"
}

# Sets ardour_runner (the headless Lua session runner) and ardour_scanner.
ardour_find_tools()
{
    ardour_runner=$(command -v ardour7-lua || true)
    [ -n "$ardour_runner" ] || fail "ardour7-lua not found (Debian packages ardour and ardour-lv2-plugins; scripts/bootstrap installs them)"
    # The scanner lives in Ardour's private library folder and needs that folder's libraries.
    ardour_scanner=$(dpkg -L ardour 2>/dev/null | grep '/ardour-vst3-scanner$' | head -n 1 || true)
    if [ -z "$ardour_scanner" ]; then
        for candidate in /usr/lib/ardour*/ardour-vst3-scanner; do
            [ -e "$candidate" ] && { ardour_scanner=$candidate; break; }
        done
    fi
    [ -x "$ardour_scanner" ] || fail "ardour-vst3-scanner not found"
}

# ardour_scan BUNDLE: Ardour finds a VST3 only through its scan cache, which must match the
# bundle just built. Also what a host's rescan runs: an instance made and destroyed in a
# process of its own.
ardour_scan()
{
    LD_LIBRARY_PATH="$(dirname "$ardour_scanner")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$ardour_scanner" -f -q "$1"
}

# ardour_home WORK: a home of its own inside WORK. Ardour's configuration and plug-in cache,
# and the plug-in's settings file, start empty, so the plug-in discovers the lamp from scratch.
ardour_home()
{
    export HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" XDG_CACHE_HOME="$1/home/.cache"
    export XDG_DATA_HOME="$1/home/.local/share" XDG_STATE_HOME="$1/home/.local/state"
    mkdir -p "$HOME"
}

# start_lamp LOG NAME PROGRAM ARGS...: starts a lamp program (lamp-sim or tolvo-lamp), adds it
# to pids, and waits for its "NAME ready" line.
start_lamp()
{
    local log=$1 name=$2
    shift 2
    "$@" > "$log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q "^$name ready" "$log" && break
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    grep -q "^$name ready" "$log" || { cat "$log" >&2; fail "$name did not start"; }
    head -n 1 "$log"
}

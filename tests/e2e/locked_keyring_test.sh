#!/usr/bin/env bash
# The plug-in against a real Secret Service whose keyring is not unlocked, on a display, so
# that the keyring's prompter ("choose a password for the new keyring") waits for an answer
# nobody gives: the desktop of a fresh account or an auto-login session. Runs the suite's
# LockedKeyring tests in a D-Bus session of their own with such a keyring.
# With "collection": an unlocked keyring without a display, whose collection the
# LockedCollection tests lock themselves (an unlock prompt then fails as a dismissed one).
# With "keepassxc": KeePassXC as the Secret Service (offscreen, no display), set as a user
# who keeps "unlock before search" off does, so that a locked database hides its items; the
# HiddenLockedItems tests lock it themselves.
#   locked_keyring_test.sh TOLVO_TESTS [collection|keepassxc]
# Run it inside scripts/isolated: it adds no network isolation of its own.
set -euo pipefail
tests="$1"
mode="${2:-prompt}"

source "$(dirname "$0")/../../scripts/isolation.sh"
why=$(isolation_network_refusal)
if [ -n "$why" ]; then
    echo "locked_keyring_test: refusing to run: $(printf '%s\n' "$why" | paste -sd ';' -); run it through scripts/isolated" >&2
    exit 2
fi

sandbox=$(mktemp -d /tmp/tolvo-locked.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox/home"
export XDG_RUNTIME_DIR="$sandbox/run" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" XDG_CACHE_HOME="$sandbox/cache" XDG_STATE_HOME="$sandbox/state"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

# A private session bus like scripts/isolated's: it listens inside the throw-away HOME, and
# the marker beside it tells the test program this is the private session.
cat > "$sandbox/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$HOME/bus</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

if [ "$mode" = keepassxc ]; then
    for tool in keepassxc keepassxc-cli dbus-run-session dbus-send python3; do
        command -v "$tool" > /dev/null || { echo "locked_keyring_test: $tool not found (scripts/bootstrap installs it)" >&2; exit 1; }
    done

    # No service folders: nothing else (gnome-keyring) can be started for the secrets name.
    sed -i '/standard_session_servicedirs/d' "$sandbox/session.conf"
    mkdir -p "$XDG_CONFIG_HOME/keepassxc"
    cat > "$XDG_CONFIG_HOME/keepassxc/keepassxc.ini" <<INI
[General]
ConfigVersion=2
SingleInstance=false
RememberLastDatabases=false
UpdateCheckMessageShown=true
[GUI]
CheckForUpdates=false
ShowTrayIcon=false
[Security]
LockDatabaseIdle=false
[FdoSecrets]
Enabled=true
ShowNotification=false
ConfirmAccessItem=false
ConfirmDeleteItem=false
UnlockBeforeSearch=false
INI
    unset DISPLAY WAYLAND_DISPLAY
    export QT_QPA_PLATFORM=offscreen
    # shellcheck disable=SC2016  # single-quoted on purpose: the inner shell expands it
    exec dbus-run-session --config-file="$sandbox/session.conf" -- bash -c '
        umask 022
        printf "netns %s\nbus %s\n" "$(readlink /proc/self/ns/net)" "$DBUS_SESSION_BUS_ADDRESS" > "$HOME/.tolvo-isolated"
        pw=studio-database
        printf "%s\n%s\n" "$pw" "$pw" | keepassxc-cli db-create -q -p -t 100 "$HOME/new.kdbx" 2> /dev/null
        printf "%s\n" "$pw" | keepassxc-cli export -q -f xml "$HOME/new.kdbx" > "$HOME/new.xml" 2> /dev/null
        python3 "$1" "$HOME/new.xml" "$HOME/studio.xml"
        printf "%s\n%s\n" "$pw" "$pw" | keepassxc-cli import -q -p "$HOME/studio.xml" "$HOME/studio.kdbx" 2> /dev/null
        printf "%s\n" "$pw" | keepassxc --pw-stdin "$HOME/studio.kdbx" > "$HOME/keepassxc.log" 2>&1 &
        keepassxc=$!
        for i in $(seq 100); do
            dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
                org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2> /dev/null \
                | grep -q "boolean false" && break
            sleep 0.2
        done
        TOLVO_EXPECT_HIDDEN_LOCKED_ITEMS=1 "$0" --gtest_filter="HiddenLockedItems.*"
        status=$?
        kill -9 "$keepassxc" 2> /dev/null   # a dialog nobody sees keeps it from ending on TERM
        exit $status' "$tests" "$(cd "$(dirname "$0")" && pwd)/keepassxc_database.py"
fi

for tool in gnome-keyring-daemon dbus-run-session; do
    command -v "$tool" > /dev/null || { echo "locked_keyring_test: $tool not found (scripts/bootstrap installs it)" >&2; exit 1; }
done

if [ "$mode" = collection ]; then
    unset DISPLAY WAYLAND_DISPLAY
    # shellcheck disable=SC2016  # single-quoted on purpose: the inner shell expands it
    exec dbus-run-session --config-file="$sandbox/session.conf" -- bash -c '
        umask 022
        printf "netns %s\nbus %s\n" "$(readlink /proc/self/ns/net)" "$DBUS_SESSION_BUS_ADDRESS" > "$HOME/.tolvo-isolated"
        printf "keyring-pw" | gnome-keyring-daemon --unlock --components=secrets > /dev/null 2>&1
        TOLVO_EXPECT_LOCKED_COLLECTION=1 exec "$0" --gtest_filter="LockedCollection.*"' "$tests"
fi

command -v xvfb-run > /dev/null || { echo "locked_keyring_test: xvfb-run not found (scripts/bootstrap installs it)" >&2; exit 1; }

# shellcheck disable=SC2016  # single-quoted on purpose: the inner shell expands it
exec xvfb-run -a -s "-nolisten tcp" dbus-run-session --config-file="$sandbox/session.conf" -- bash -c '
    umask 022
    printf "netns %s\nbus %s\n" "$(readlink /proc/self/ns/net)" "$DBUS_SESSION_BUS_ADDRESS" > "$HOME/.tolvo-isolated"
    gnome-keyring-daemon --start --components=secrets > /dev/null 2>&1
    TOLVO_EXPECT_LOCKED_KEYRING=1 exec "$0" --gtest_filter="LockedKeyring.*"' "$tests"

#!/usr/bin/env bash
# The plug-in against a real Secret Service whose keyring is not unlocked, on a display, so
# that the keyring's prompter ("choose a password for the new keyring") waits for an answer
# nobody gives: the desktop of a fresh account or an auto-login session. Runs the suite's
# LockedKeyring tests in a D-Bus session of their own with such a keyring.
#   locked_keyring_test.sh TOLVO_TESTS
# Run it inside scripts/isolated: it adds no network isolation of its own.
set -euo pipefail
tests="$1"

if [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ]; then
    echo "locked_keyring_test: not in a private network namespace; run it through scripts/isolated" >&2
    exit 2
fi

sandbox=$(mktemp -d /tmp/tolvo-locked.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox/home"
export XDG_RUNTIME_DIR="$sandbox/run" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" XDG_CACHE_HOME="$sandbox/cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

exec xvfb-run -a -s "-nolisten tcp" dbus-run-session -- bash -c '
    gnome-keyring-daemon --start --components=secrets > /dev/null 2>&1
    TOLVO_EXPECT_LOCKED_KEYRING=1 exec "$0" --gtest_filter="LockedKeyring.*"' "$tests"

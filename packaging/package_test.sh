#!/usr/bin/env bash
# The Debian package as a user gets it: built from the release build with CPack, checked by
# lintian (no errors allowed; warnings are printed), unpacked into a temporary root, its
# files and fields checked, the software lamp's systemd unit verified and its command line
# run on loopback, the LV2 metadata read back with lv2info and the VST3 from that root
# loaded by the demo host against the simulated lamp.
#
# usage: package_test.sh <build folder> <tolvo-demo program> <LV2 URI>
# Must run inside the private network namespace of scripts/isolated (the demo sends).
set -euo pipefail

build="${1:?usage: package_test.sh <build folder> <tolvo-demo> <LV2 URI>}"
demo="${2:?tolvo-demo program missing}"
lv2uri="${3:?LV2 URI missing}"

fail() { echo "package_test: $*" >&2; exit 1; }

source "$(dirname "$0")/../scripts/isolation.sh"
isolation_require package_test
for tool in cpack lintian dpkg-deb readelf lv2info desktop-file-validate systemd-analyze python3; do
    command -v "$tool" > /dev/null || fail "$tool is missing: run scripts/bootstrap"
done

work=$(mktemp -d /tmp/tolvo-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

# Built into a folder of its own, so a package left from an earlier run cannot pass for it.
(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
{ [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; } || fail "expected one .deb, found: ${debs[*]}"
deb="${debs[0]}"
echo "package_test: built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

# Fields: the version is the project's, the dependencies were computed by dpkg-shlibdeps.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] \
    || fail "package version $(dpkg-deb -f "$deb" Version), project version $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libsecret-1-0 libfreetype6; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib (dpkg-shlibdeps did not run?): $depends"
done
# The framework opens the X11 libraries at run time, where dpkg-shlibdeps cannot see them.
for lib in libx11-6 libxext6 libxrandr2 libxinerama1 libxcursor1; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib, which the framework loads at run time: $depends"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == *gnome-keyring* ]] || fail "no Secret Service provider recommended"

# Reproducible: a second package of the same build has the same bytes (every time in it is
# the last commit's).
(cd "$build" && cpack -G DEB -B "$work/again" > "$work/cpack-again.log" 2>&1) \
    || { cat "$work/cpack-again.log" >&2; fail "the second cpack failed"; }
cmp "$deb" "$work/again/$(basename "$deb")" \
    || fail "two packages of one build differ: not reproducible"
echo "package_test: a second package of the same build is byte-identical"

# A build elsewhere gives the same bytes too only if no folder of this machine is in the
# debug information: stripping removes it, but the build ID was hashed over it.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
build_dir=$(cd "$build" && pwd -P)
[ -n "$source_dir" ] || fail "no source folder in $build/CMakeCache.txt"
checked=0
while IFS= read -r -d '' binary; do
    sections=$(readelf -S "$binary" 2> /dev/null || true)
    [[ "$sections" == *" .debug_info "* ]] || continue
    leaks=$(readelf --string-dump=.debug_str --string-dump=.debug_line_str "$binary" 2> /dev/null \
                | grep -F -e "$source_dir/" -e "$build_dir" | head -3 || true)
    [ -z "$leaks" ] || fail "$(basename "$binary") names this machine's folders in its debug information: $leaks"
    checked=$((checked + 1))
done < <(find "$build/TolvoRecordingLight_artefacts" "$build/tools/lamp" -maxdepth 6 -type f \
             \( -name '*.so' -o -name tolvo-lamp -o -name 'Tolvo Recording Light' \) -print0)
[ "$checked" -ge 4 ] || fail "found $checked binaries with debug information in $build, expected the plug-in's three and tolvo-lamp"
echo "package_test: the debug information of $checked binaries names no folder of this machine"

# lintian: errors fail the test, everything else is shown for the release notes.
lintian --tag-display-limit 0 --display-info "$deb" > "$work/lintian.txt" 2>&1 || true
sed 's/^/lintian: /' "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then
    fail "lintian reports errors"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
vst3="$root/usr/lib/vst3/Tolvo Recording Light.vst3"
lv2="$root/usr/lib/lv2/Tolvo Recording Light.lv2"
expected=(
    "$vst3/Contents/x86_64-linux/Tolvo Recording Light.so"
    "$lv2/manifest.ttl"
    "$root/usr/bin/tolvo-recording-light"
    "$root/usr/share/applications/tolvo-recording-light.desktop"
    "$root/usr/share/doc/tolvo-recording-light/copyright"
)
for f in "${expected[@]}"; do
    [ -f "$f" ] || fail "not in the package: ${f#"$root"}"
done
[ -x "$root/usr/bin/tolvo-recording-light" ] || fail "the Standalone is not executable"

# The lamp guard goes with every binary that may start it, where each one looks for it.
for guard in "$vst3/Contents/Resources/tolvo-lamp-guard" "$lv2/tolvo-lamp-guard" \
             "$root/usr/libexec/tolvo-recording-light/tolvo-lamp-guard"; do
    [ -x "$guard" ] || fail "no lamp guard at ${guard#"$root"}"
done
[ ! -e "$root/usr/bin/tolvo-lamp-guard" ] || fail "the lamp guard is the plug-in's, not for the PATH"

# The licences: the AGPL-3 (not in /usr/share/common-licenses) and cpp-httplib's notice in full.
copyright="$root/usr/share/doc/tolvo-recording-light/copyright"
grep -q 'GNU AFFERO GENERAL PUBLIC LICENSE' "$copyright" || fail "the copyright file lacks the AGPL-3 text"
{ grep -q '^License: Expat' "$copyright" && grep -q 'Yuji Hirose' "$copyright"; } || fail "the copyright file lacks cpp-httplib's notice"
grep -q '^Files: usr/bin/tolvo-lamp' "$copyright" || fail "the copyright file says nothing of tolvo-lamp"
[ -x "$root/usr/bin/tolvo-lamp" ] || fail "no tolvo-lamp in /usr/bin"
[ -f "$root/usr/share/man/man1/tolvo-lamp.1.gz" ] || fail "no manual page for tolvo-lamp"
[ ! -e "$root/usr/bin/lamp-sim" ] || fail "the lamp simulator is a test tool, not for the package"
desktop-file-validate "$root/usr/share/applications/tolvo-recording-light.desktop" \
    || fail "the desktop entry does not validate"
grep -qx 'Exec=tolvo-recording-light' "$root/usr/share/applications/tolvo-recording-light.desktop" \
    || fail "the desktop entry does not start the installed Standalone"

# The lamp as a service: the unit and its settings file (a conffile), and nothing in the
# package enables or starts it: installing never puts a lamp on a network by itself.
unit="$root/lib/systemd/system/tolvo-lamp.service"
defaults="$root/etc/default/tolvo-lamp"
[ -f "$unit" ] || fail "no systemd unit in /lib/systemd/system"
[ -f "$defaults" ] || fail "no /etc/default/tolvo-lamp"
dpkg-deb -I "$deb" conffiles 2>/dev/null | grep -qx '/etc/default/tolvo-lamp' \
    || fail "/etc/default/tolvo-lamp is not a conffile: an upgrade would overwrite the studio's settings"
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's#^\./##' | grep -v '^$' | sort | tr '\n' ' ')
for script in preinst postinst prerm postrm; do
    [[ " $control_files" != *" $script "* ]] || fail "the package has a $script: nothing may start the lamp on install"
done
[ ! -e "$root/etc/systemd" ] || fail "the package enables the unit by itself"
for line in 'After=network-online.target' 'Wants=network-online.target' 'Restart=on-failure' 'DynamicUser=yes' \
            'StateDirectory=tolvo-lamp' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
            'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'EnvironmentFile=/etc/default/tolvo-lamp' \
            'Type=notify' 'NotifyAccess=main' 'WatchdogSec=20' 'MemoryMax=128M' 'CPUWeight=20' 'IOSchedulingClass=idle' \
            'SocketBindAllow=udp:4212' 'SocketBindAllow=udp:4300-4304' 'SocketBindAllow=tcp:8080' 'SocketBindDeny=any' \
            'IPAddressDeny=any'; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ "$exec_start" == "/usr/bin/tolvo-lamp "* && "$exec_start" == *--no-color* && "$exec_start" == *--free-bind* \
   && "$exec_start" == *'%S/tolvo-lamp/state'* ]] \
    || fail "the unit's command line is not the installed lamp with its state in the state directory: $exec_start"

# systemd's own check of the unit, with its program where the root holds it (verify wants
# the program to exist) and the root's manual page for Documentation=.
mkdir -p "$work/verify"
sed "s#^ExecStart=/usr/bin/tolvo-lamp #ExecStart=$root/usr/bin/tolvo-lamp #" "$unit" > "$work/verify/tolvo-lamp.service"
MANPATH="$root/usr/share/man" systemd-analyze verify "$work/verify/tolvo-lamp.service" > "$work/verify.txt" 2>&1 \
    || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify rejects the unit"; }
[ ! -s "$work/verify.txt" ] || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify warns about the unit"; }
echo "package_test: systemd-analyze verify accepts the unit"

# The unit's command line as systemd would run it, with the settings file's defaults
# (loopback), %S as a folder of its own and a notify socket with a watchdog: it starts, says
# READY=1 and feeds the watchdog, answers a PING, keeps a setting in the state directory,
# writes no colour into the journal, and stops on SIGTERM.
state_root="$work/state-root"
state_dir="$state_root/tolvo-lamp"
mkdir -p "$state_dir"
python3 - "$work/notify" "$work/notify.txt" << 'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(0.5)
with open(sys.argv[2], "w") as out:
    until = time.monotonic() + 30
    while time.monotonic() < until:
        try:
            message = s.recv(4096).decode()
        except socket.timeout:
            continue
        out.write(message.replace("\n", " ") + "\n")
        out.flush()
        if message.startswith("STOPPING=1"):
            break
PY
notify_listener=$!
for _ in $(seq 50); do [ -S "$work/notify" ] && break; sleep 0.05; done
(
    set -a
    # The unit's own Environment= first (the MQTT keys, empty), which the settings file overrides.
    eval "$(sed -n 's/^Environment=//p' "$unit")"
    # shellcheck disable=SC1090
    . "$defaults"
    set +a
    NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=1000000
    export NOTIFY_SOCKET WATCHDOG_USEC
    # systemd's ${VAR} is always one argument, an empty one too; $VAR alone splits at
    # whitespace. The shell says the same with "${VAR}" and $VAR.
    exec_line=${exec_start#/usr/bin/tolvo-lamp }
    exec_line=$(printf '%s' "$exec_line" | sed -E 's/\$\{([A-Za-z_][A-Za-z0-9_]*)\}/"${\1}"/g')
    eval "set -- ${exec_line//%S/$state_root}"
    exec "$root/usr/bin/tolvo-lamp" "$@"
) > "$work/service.out" 2>&1 &
service=$!
ping_lamp() {
    python3 - "$1" << 'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.2)
for _ in range(50):
    s.sendto(sys.argv[1].encode(), ("127.0.0.1", 4212))
    try:
        print(s.recv(100).decode())
        sys.exit(0)
    except (socket.timeout, ConnectionRefusedError):
        time.sleep(0.1)
sys.exit(1)
PY
}
answer=$(ping_lamp PING) || { kill "$service" 2>/dev/null; cat "$work/service.out" >&2; fail "the unit's command line did not answer a PING"; }
[ "$answer" = "TOLVO_IP:127.0.0.1" ] || fail "the service answered $answer"
[ "$(ping_lamp BRIGHT:40)" = "BRIGHT:OK40" ] || fail "the service did not take a brightness"
kill -TERM "$service"
for _ in $(seq 40); do kill -0 "$service" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$service" 2>/dev/null; then kill -KILL "$service"; fail "the service did not stop within 2 s of SIGTERM"; fi
wait "$service" || fail "the service stopped with status $?"
grep -q '^brightness=40$' "$state_dir/state" 2>/dev/null || fail "the service kept no state in its state directory"
! grep -q $'\033' "$work/service.out" || fail "the service writes colour codes into the journal"
grep -q 'tolvo-lamp ready on 127.0.0.1' "$work/service.out" || { cat "$work/service.out" >&2; fail "the service printed no ready line"; }
wait "$notify_listener" 2>/dev/null || true
grep -q '^READY=1' "$work/notify.txt" || { cat "$work/notify.txt" >&2; fail "the service did not say READY=1"; }
grep -qx 'WATCHDOG=1' "$work/notify.txt" || { cat "$work/notify.txt" >&2; fail "the service did not feed the watchdog"; }
grep -q '^STOPPING=1' "$work/notify.txt" || { cat "$work/notify.txt" >&2; fail "the service did not say STOPPING=1"; }
echo "package_test: the unit's command line started on loopback, said READY=1, fed the watchdog, answered a PING and stopped"

# The packaged lamp and unit under a real systemd (systemd-nspawn on a copy of a bookworm
# root with systemd, loopback alone), where such a root is given.
if [ -n "${TOLVO_NSPAWN_ROOT:-}" ]; then
    mkdir -p "$work/unit"
    cp "$unit" "$work/unit/tolvo-lamp.service"
    cp "$defaults" "$work/unit/tolvo-lamp.default"
    cp -a "$TOLVO_NSPAWN_ROOT" "$work/nspawn-root"
    bash "$(dirname "$0")/../tests/e2e/lamp_systemd_test.sh" "$work/nspawn-root" "$root/usr/bin/tolvo-lamp" "$work/unit" \
        || fail "the unit did not pass under a real systemd"
    rm -rf "$work/nspawn-root"
else
    echo "package_test: no TOLVO_NSPAWN_ROOT: the unit was not run under a real systemd (see tests/e2e/lamp_systemd_test.sh)"
fi

# Nothing of the build machine leaks into the package (paths into the build folder).
if grep -rlF "$build" "$root" > "$work/leaks.txt"; then
    cat "$work/leaks.txt" >&2
    fail "files in the package name the build folder"
fi

# The LV2 metadata as a host reads it: a maker, and no e-mail that is really a file path.
LV2_PATH="$root/usr/lib/lv2" lv2info "$lv2uri" > "$work/lv2info.txt" 2>&1 \
    || { cat "$work/lv2info.txt" >&2; fail "lv2info cannot read the installed LV2"; }
grep -E '^\s*Author' "$work/lv2info.txt" | sed 's/^\s*/lv2info: /'
grep -Eq '^\s*Author:\s+Dornquist\s*$' "$work/lv2info.txt" || fail "lv2info shows no maker name"
if grep -Ei '^\s*Author Email:.*(file:|/)' "$work/lv2info.txt"; then
    fail "lv2info shows a file path as the maintainer's e-mail"
fi

# The installed VST3, not the build folder's, in the demo host.
"$demo" --bundle "$vst3" | tee "$work/demo.out"
grep -qF "from $vst3" "$work/demo.out" || fail "the demo did not load the packaged VST3"
grep -q ' 0 failed' "$work/demo.out" || fail "the demo reported failures"
echo "package_test: the packaged VST3 passed the demo"

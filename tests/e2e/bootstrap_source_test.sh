#!/usr/bin/env bash
# scripts/bootstrap's private trixie source, derived from an apt configuration: the
# machine's own, then fake ones (one-line and deb822 files, in apt's order) through
# TOLVO_APT_ETC, and TOLVO_DEBIAN_MIRROR taken before either. Reads files only.
#
# usage: bootstrap_source_test.sh <checkout>
set -euo pipefail

checkout=$1
bootstrap="$checkout/scripts/bootstrap"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The machine's configuration: a line for trixie from a mirror its sources name.
if line=$(bash "$bootstrap" --print-source); then
    uri=${line#deb-src }
    uri=${uri% trixie main}
    { [ "$line" = "deb-src $uri trixie main" ] && [ -n "$uri" ]; } || fail "machine: not a trixie source line: '$line'"
    grep -rqsF -- "$uri" /etc/apt/sources.list /etc/apt/sources.list.d \
        || fail "machine: $uri is not in the machine's apt sources"
    echo "ok: machine: $line"
else
    fail "machine: no source derived from /etc/apt"
fi

# One case: files (name, then its text, "\n" for a line break) and the source expected
# ("" where none may be derived).
case_number=0
check()
{
    local what=$1 expected=$2
    shift 2
    case_number=$((case_number + 1))
    local etc="$work/etc$case_number"
    mkdir -p "$etc/sources.list.d"

    while [ $# -gt 0 ]; do
        printf '%b' "$2" > "$etc/$1"
        shift 2
    done

    local got status=0 before=$failures
    got=$(TOLVO_APT_ETC="$etc" bash "$bootstrap" --print-source 2> "$work/stderr") || status=$?

    if [ -z "$expected" ]; then
        [ "$status" -ne 0 ] || fail "$what: derived '$got', expected none"
        grep -q "TOLVO_DEBIAN_MIRROR=" "$work/stderr" || fail "$what: the message does not say what to do: $(cat "$work/stderr")"
    elif [ "$status" -ne 0 ] || [ "$got" != "deb-src $expected trixie main" ]; then
        fail "$what: got '$got' (exit $status), expected '$expected'"
    fi

    [ "$failures" -gt "$before" ] || echo "ok: $what"
}

check "one-line, options and comments around it" "http://mirror.example/debian" \
    sources.list "# deb http://old.example/debian bookworm main\ndeb-src http://src.example/debian bookworm main\ndeb http://updates.example/debian bookworm-updates main\ndeb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://mirror.example/debian/ bookworm contrib main # the mirror\n"

check "one-line, options spaced out" "http://spaced.example/debian" \
    sources.list "deb [ arch=amd64 ] http://spaced.example/debian bookworm main non-free-firmware\n"

check "one-line, without main" "" \
    sources.list "deb http://mirror.example/debian bookworm contrib\n"

check "deb822, as Debian 12 installs it" "http://mirror.example/debian" \
    sources.list.d/debian.sources "Types: deb\n# a comment inside the stanza\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\nComponents: main\n"

check "deb822, security first, a disabled stanza, names in any case, values over lines" "http://second.example/debian" \
    sources.list.d/debian.sources "Types: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\nComponents: main\n\nTypes: deb\nURIs: http://disabled.example/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n\n\ntypes: deb-src deb\nuris: http://second.example/debian http://third.example/debian\nsuites:\n bookworm\n\tbookworm-updates\ncomponents: contrib\n main\n"

check "deb822, only deb-src" "" \
    sources.list.d/debian.sources "Types: deb-src\nURIs: http://mirror.example/debian\nSuites: bookworm\nComponents: main\n"

check "sources.list before the folder" "http://list.example/debian" \
    sources.list "deb http://list.example/debian bookworm main\n" \
    sources.list.d/a.sources "Types: deb\nURIs: http://folder.example/debian\nSuites: bookworm\nComponents: main\n"

check "the folder by name, whatever the format" "http://a.example/debian" \
    sources.list.d/b.list "deb http://b.example/debian bookworm main\n" \
    sources.list.d/a.sources "Types: deb\nURIs: http://a.example/debian\nSuites: bookworm\nComponents: main\n"

check "files apt does not read are not read" "" \
    sources.list.d/debian.list.disabled "deb http://mirror.example/debian bookworm main\n" \
    sources.list.d/other.save "deb http://mirror.example/debian bookworm main\n"

check "another release only" "" \
    sources.list "deb http://mirror.example/debian bullseye main\ndeb http://mirror.example/debian cloud-sdk-bookworm main\n"

check "no sources at all" ""

# TOLVO_DEBIAN_MIRROR comes before the configuration (a trailing slash dropped).
mkdir -p "$work/etc-set"
printf 'deb http://mirror.example/debian bookworm main\n' > "$work/etc-set/sources.list"
got=$(TOLVO_APT_ETC="$work/etc-set" TOLVO_DEBIAN_MIRROR=http://chosen.example/debian/ bash "$bootstrap" --print-source)
[ "$got" = "deb-src http://chosen.example/debian trixie main" ] || fail "TOLVO_DEBIAN_MIRROR: got '$got'"

if [ "$failures" -gt 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "all passed"

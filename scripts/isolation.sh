# shellcheck shell=bash
# The isolation guard for shell scripts (plugin/isolation/IsolationGuard.h is the same check
# for programs). Sourced; it reads what this shell can see, never a variable that says
# "trust me", and anything it cannot read counts as a refusal.
#
#   isolation_network_refusal  prints why the network namespace is not a private one
#                              with only loopback (nothing when it is)
#   isolation_refusal          the same, plus HOME and the D-Bus session
#   isolation_require NAME     exits 2 with the reasons unless isolation_refusal is empty

isolation_network_refusal()
{
    local own reference="" who="PID 1" stat rest flags owner others
    own=$(readlink /proc/self/ns/net 2>/dev/null || true)
    reference=$(readlink /proc/1/ns/net 2>/dev/null || true)

    # Where PID 1 cannot be read, kthreadd (PID 2, a kernel thread) stands in: it never
    # leaves the machine's namespace.
    if [ -z "$reference" ] && stat=$(cat /proc/2/stat 2>/dev/null); then
        rest=${stat##*) }
        read -r _ ppid _ _ _ _ flags _ <<< "$rest"
        if [ "${stat%% *}" = 2 ] && [ "$ppid" = 0 ] && (( (flags & 0x00200000) != 0 )); then
            reference=$(readlink /proc/2/ns/net 2>/dev/null || true)
            who="the kernel thread kthreadd"
        fi
    fi

    if [ -z "$own" ]; then
        echo "its network namespace cannot be read (/proc/self/ns/net)"
    elif [ -n "$reference" ]; then
        [ "$own" != "$reference" ] || echo "it runs in the machine's own network namespace ($own, that of $who)"
    else
        # A network namespace owned by a user namespace other than the first is never the machine's.
        owner=$(lsns -n -t net -o ONS -p $$ 2>/dev/null | tr -d ' ' || true)
        if [ -z "$owner" ] || [ "$owner" = 4026531837 ]; then
            echo "it cannot tell its network namespace from the machine's: PID 1's cannot be read and this one was not made inside a user namespace"
        fi
    fi

    if ! others=$(ip -o link show 2>/dev/null); then
        echo "the network interfaces cannot be listed"
    else
        others=$(printf '%s\n' "$others" | grep -v ' link/loopback ' | awk -F': ' '{ print $2 }' | sed 's/@.*//' | paste -sd, - | sed 's/,/, /g')
        [ -z "$others" ] || echo "network interface(s) $others besides loopback"
    fi
}

isolation_refusal()
{
    isolation_network_refusal

    local home_resolved uid user folder users bus path marker expected
    if [ -z "${HOME:-}" ]; then
        echo "HOME is not set"
    elif ! home_resolved=$(realpath -e -- "$HOME" 2>/dev/null); then
        echo "HOME $HOME does not exist"
    elif ! getent passwd "$(id -u)" > /dev/null; then
        echo "the user's own home folder is unknown, so HOME cannot be told apart from it"
    else
        # The real user, and the users a user namespace, the login or sudo stand for.
        users="$(id -u) $(awk -v u="$(id -u)" 'u >= $1 && u - $1 < $3 { print $2 + (u - $1) }' /proc/self/uid_map 2>/dev/null)"
        uid=$(cat /proc/self/loginuid 2>/dev/null || true)
        [ -z "$uid" ] || [ "$uid" = 4294967295 ] || users="$users $uid"
        users="$users ${SUDO_UID:-}"
        for uid in $users; do
            IFS=: read -r user _ _ _ _ folder _ < <(getent passwd "$uid" || true)
            [ -n "${folder:-}" ] || continue
            folder=$(realpath -e -- "$folder" 2>/dev/null || echo "$folder")
            if [ "$folder" = "$home_resolved" ]; then
                echo "HOME $HOME is the home folder of user $user (the real settings file lives there)"
                break
            fi
        done
    fi

    if [ -z "${DBUS_SESSION_BUS_ADDRESS+set}" ]; then
        echo "DBUS_SESSION_BUS_ADDRESS is not set, so the desktop's own session bus (and its keyring) would be found"
        return
    fi
    bus=$DBUS_SESSION_BUS_ADDRESS
    case "$bus" in
        unix:path=*\;*|unix:path=) ;;
        unix:path=*)
            path=${bus#unix:path=}
            path=${path%%,*}
            # No bus at that path: no keyring can be reached.
            [ -e "$path" ] || [ -L "$path" ] || return 0
            marker="${path%/*}/.tolvo-isolated"
            expected=$(printf 'netns %s\nbus %s' "$(readlink /proc/self/ns/net 2>/dev/null)" "$bus")
            if [ ! -f "$marker" ] || [ -L "$marker" ] || [ ! -O "$marker" ] \
                 || [ -n "$(find "$marker" -perm /022 2>/dev/null)" ]; then
                echo "the D-Bus session $bus is not the private one scripts/isolated starts (no marker $marker)"
            elif [ "$(cat "$marker")" != "$expected" ]; then
                echo "the D-Bus session $bus is not the one scripts/isolated started in this namespace (its marker names another)"
            fi
            return
            ;;
    esac
    echo "the D-Bus session $bus is not the private one scripts/isolated starts"
}

isolation_require()
{
    local why
    why=$(isolation_refusal)
    [ -n "$why" ] || return 0
    {
        echo "$1: refusing to run: $(printf '%s\n' "$why" | paste -sd ';' - | sed 's/;/; /g')."
        echo "$1 can make the plug-in or a lamp send, and reads the user's settings and keyring: run it inside a private network namespace with"
        echo "    bash scripts/isolated <command>"
    } >&2
    exit 2
}

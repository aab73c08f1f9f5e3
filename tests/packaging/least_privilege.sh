#!/usr/bin/env bash
# Only the capture helper ever holds the capture capabilities. As the
# unprivileged user nobody, on a veth pair inside a network namespace made for
# this run:
#   1. the attack: a Qt style plugin planted with QT_PLUGIN_PATH and
#      QT_STYLE_OVERRIDE runs inside the window. Against a window that carries
#      the capabilities itself (as installed before) the plugin gets them: that
#      proves the test sees the attack. Against the window as it ships now the
#      plugin gets nothing and cannot open a packet socket.
#   2. the relay captures through a helper that carries file capabilities,
#      while the relay (with the same planted plugin path) holds none.
#   3. the relay handed the capabilities as ambient ones, the way its systemd
#      unit does: it passes them to the helper and clears its own; once the
#      helper has opened its devices, neither process holds any, and capture
#      still works.
#   least_privilege.sh --relay RELAY --helper HELPER --linksim LINKSIM
#                      [--window WINDOW --plugins DIR]
# Exit 77 (skipped) without root or tools, unless CI is "true": then it fails.
set -euo pipefail

relay=
helper=
linksim=
window=
plugins=
while (($# > 0)); do
    case $1 in
        --relay) relay=$2 ;;
        --helper) helper=$2 ;;
        --linksim) linksim=$2 ;;
        --window) window=$2 ;;
        --plugins) plugins=$2 ;;
        *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done

source "$(dirname "$0")/privilege_test_lib.sh"

require_root_and_tools
[[ -x $relay && -x $helper && -x $linksim ]] ||
    fail "no relay at $relay, helper at $helper or console simulator at $linksim"
if [[ -n $window ]]; then
    [[ -x $window && -d $plugins/styles ]] || fail "no window at $window or no plugin in $plugins"
fi

namespace=brlp$$
console_device=blc$$
relay_device=blr$$
work=
background=()

cleanup() {
    local pid
    for pid in "${background[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    ip netns delete "$namespace" 2>/dev/null || true
    ip link delete "$console_device" 2>/dev/null || true
    if [[ -n $work ]]; then
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

work=$(make_capability_dir brindle-least) || fail "no temporary directory outside a nosuid mount"
# nobody loads the planted plugin, and the checkout holding the build may sit
# in a directory nobody cannot enter: the plugin goes where the copies go.
if [[ -n $plugins ]]; then
    stage_for_user "$plugins" "$work/plugins"
    plugins=$work/plugins
fi

# What the relay's unit does: a user without privilege, the two capabilities
# as ambient ones, and no way to gain more.
as_service=(setpriv --reuid="$nobody_uid" --regid="$nobody_gid" --clear-groups
            --inh-caps=-all,+net_raw,+net_admin --ambient-caps=-all,+net_raw,+net_admin
            --bounding-set=-all,+net_raw,+net_admin --no-new-privs)

ip netns add "$namespace"
ip link add "$console_device" type veth peer name "$relay_device"
ip link set "$console_device" netns "$namespace"
ip link set "$relay_device" netns "$namespace"
for device in "$console_device" "$relay_device"; do
    ip netns exec "$namespace" sysctl -qw "net.ipv6.conf.$device.disable_ipv6=1"
    ip -n "$namespace" link set "$device" up
done

# Copies a program set into a directory of its own (each program finds the
# helper next to itself) and gives the named file the capabilities.
install_set() {
    local directory=$work/$1 capable=$2
    shift 2
    install -d -m 755 "$directory"
    local program
    for program in "$@"; do
        install -m 755 "$program" "$directory/"
    done
    if [[ -n $capable ]]; then
        setcap cap_net_raw,cap_net_admin=ep "$directory/$capable"
        getcap "$directory/$capable" | grep -q "cap_net_admin,cap_net_raw=ep" ||
            fail "setcap left no capabilities on $directory/$capable"
    fi
}

home=$work/home
install -d -o "$nobody_uid" -g "$nobody_gid" "$home"
printf '[General]\nnickname_set=true\nms_ip=127.0.0.1\nms_port_tcp=9\nms_port_udp=9\n' >"$home/settings.ini"
chown "$nobody_uid:$nobody_gid" "$home/settings.ini"

# The child of a process that runs the given executable, if any.
child_running() {
    local parent=$1 exe=$2 child
    for child in $(cat "/proc/$parent/task/$parent/children" 2>/dev/null); do
        if [[ $(readlink "/proc/$child/exe" 2>/dev/null) == "$exe" ]]; then
            echo "$child"
            return 0
        fi
    done
    return 0
}

capability_sets() {
    awk '/^Cap(Inh|Prm|Eff|Amb):/ { printf "%s%s ", $1, $2 }' "/proc/$1/status" 2>/dev/null
}

no_capabilities='CapInh:0000000000000000 CapPrm:0000000000000000 CapEff:0000000000000000 CapAmb:0000000000000000 '

# Runs the window as nobody with the planted plugin until it reports.
run_window_with_plugin() {
    local binary=$1 report=$2
    rm -f "$report"
    (cd "$home" && exec timeout 20 ip netns exec "$namespace" "${as_nobody[@]}" env \
        QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$plugins" QT_STYLE_OVERRIDE=brindleattack \
        BRINDLE_ATTACK_REPORT="$report" "$binary" >"$work/window.out" 2>&1) &
    local pid=$!
    background+=("$pid")
    local tries=0
    while [[ ! -s $report ]] && ((tries < 100)) && kill -0 "$pid" 2>/dev/null; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [[ -s $report ]] || fail "the planted plugin never ran in $binary: $(cat "$work/window.out")"
}

# --- 1. the attack on the window ---
if [[ -n $window ]]; then
    install -d -m 755 "$work/report"
    chown "$nobody_uid:$nobody_gid" "$work/report"
    install_set old brindle "$window"
    run_window_with_plugin "$work/old/brindle" "$work/report/old"
    grep -q "^CapEff:.*3000$" "$work/report/old" ||
        fail "the plugin got no capabilities from a capable window, so this test proves nothing: $(cat "$work/report/old")"

    install_set shipped brindle-capture "$window" "$helper"
    run_window_with_plugin "$work/shipped/brindle" "$work/report/shipped"
    said=$(cat "$work/report/shipped")
    grep -qx "CapPrm:[[:space:]]*0000000000000000" <<<"$said" || fail "plugin in the window: $said"
    grep -qx "CapEff:[[:space:]]*0000000000000000" <<<"$said" || fail "plugin in the window: $said"
    grep -qx "packet-socket:[[:space:]]*refused" <<<"$said" ||
        fail "the plugin opened a packet socket: $said"
    echo "window: the planted plugin holds no capability and opens no packet socket"
fi

# Runs the relay as a host on the veth pair while the console sends; checks
# the capability sets of the relay and its helper while both run, and that
# the relay saw the console.
run_relay() {
    local name=$1
    shift
    local directory=$work/$name
    local port=$((20000 + ($$ + ${#name}) % 20000))
    local console_mac=00:50:F2:0A:0B:0C
    (cd "$home" && exec timeout 20 ip netns exec "$namespace" "$@" env \
        QT_PLUGIN_PATH="${plugins:-/nonexistent}" QT_STYLE_OVERRIDE=brindleattack \
        "$directory/brindle-relay" host --port "$port" --interface "$relay_device" \
        --settings "$home/relay-$name.ini" --verbose --duration 6 >"$work/relay-$name.out" 2>&1) &
    local pid=$!
    background+=("$pid")

    # timeout runs the relay as its child (ip, setpriv and env exec it).
    local relay_pid= helper_pid= tries=0
    while [[ -z $helper_pid ]] && ((tries < 100)); do
        sleep 0.05
        [[ -n $relay_pid ]] || relay_pid=$(child_running "$pid" "$directory/brindle-relay")
        [[ -z $relay_pid ]] || helper_pid=$(child_running "$relay_pid" "$directory/brindle-capture")
        tries=$((tries + 1))
    done
    [[ -n $relay_pid && -n $helper_pid ]] ||
        fail "$name: relay or helper did not start: $(cat "$work/relay-$name.out")"
    ip netns exec "$namespace" timeout 10 "$linksim" --send "$console_device" \
        --source-mac "$console_mac" --count 30 --rate 20 >/dev/null ||
        fail "linksim could not send"
    local relay_sets helper_sets
    relay_sets=$(capability_sets "$relay_pid")
    helper_sets=$(capability_sets "$helper_pid")
    local status=0
    wait "$pid" || status=$?
    local output
    output=$(cat "$work/relay-$name.out")
    [[ $status -eq 0 ]] || fail "$name: relay exited $status: $output"
    grep -qi "$console_mac" <<<"$output" || fail "$name: the relay never saw the console: $output"
    [[ $relay_sets == "$no_capabilities" ]] || fail "$name: the relay holds capabilities: $relay_sets"
    [[ $helper_sets == "$no_capabilities" ]] ||
        fail "$name: the helper kept capabilities after opening: $helper_sets"
    echo "$name: relay and helper hold no capability; console $console_mac seen"
}

# --- 2. the relay with a helper beside it: without capabilities, then with ---
install_set plain "" "$relay" "$helper"
status=0
output=$(cd "$home" && timeout 20 ip netns exec "$namespace" "${as_nobody[@]}" \
    "$work/plain/brindle-relay" host --port 20999 --interface "$relay_device" \
    --settings "$home/relay-plain.ini" --duration 3 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "relay with a helper without capabilities exited $status, not 1: $output"
grep -qx "Error: Failed to listen on interface." <<<"$output" ||
    fail "relay with a helper without capabilities did not report the interface failure: $output"

install_set capable brindle-capture "$relay" "$helper"
run_relay capable "${as_nobody[@]}"

# --- 3. the relay as its systemd unit runs it ---
install_set ambient "" "$relay" "$helper"
run_relay ambient "${as_service[@]}"

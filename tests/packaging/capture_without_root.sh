#!/usr/bin/env bash
# Runs a capturing program as the unprivileged user nobody, once from a copy
# of the binary without capabilities and once from a copy granted the file
# capabilities that the package's post-install step grants, on a veth pair
# inside a network namespace made for this run. Without the capabilities the
# capture device must not open; with them it must capture and inject.
#   capture_without_root.sh LINKSIM [RELAY]
# Exit 77 (skipped) without root, unless CI is "true": then it fails.
set -euo pipefail

linksim=$1
relay=${2:-}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

missing_privilege() {
    if [[ ${CI:-} == true ]]; then
        fail "$* (CI must run this test as root)"
    fi
    echo "SKIP: $*" >&2
    exit 77
}

[[ $(id -u) -eq 0 ]] || missing_privilege "needs root to grant capabilities and create namespaces"
for tool in ip setcap getcap setpriv findmnt; do
    command -v "$tool" >/dev/null || missing_privilege "needs $tool (iproute2, libcap2-bin, util-linux)"
done
[[ -x $linksim ]] || fail "no program at $linksim"

namespace=brcap$$
sender_device=bca$$
receiver_device=bcb$$
work=
relay_pid=

cleanup() {
    if [[ -n $relay_pid ]]; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
    fi
    ip netns delete "$namespace" 2>/dev/null || true
    ip link delete "$sender_device" 2>/dev/null || true
    if [[ -n $work ]]; then
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# File capabilities do nothing on a nosuid mount: take a directory where they
# count, and that nobody can reach.
for base in "${TMPDIR:-/tmp}" /tmp /var/tmp; do
    if [[ -d $base ]] && ! findmnt -n -o OPTIONS -T "$base" | tr , '\n' | grep -qx nosuid; then
        work=$(mktemp -d "$base/brindle-caps.XXXXXX")
        break
    fi
done
[[ -n $work ]] || fail "no temporary directory outside a nosuid mount"
chmod 755 "$work"

nobody_uid=$(id -u nobody) || fail "no user nobody"
nobody_gid=$(id -g nobody)
as_nobody=(setpriv --reuid="$nobody_uid" --regid="$nobody_gid" --clear-groups --inh-caps=-all)
capabilities=cap_net_raw,cap_net_admin=eip

# Only this run's namespace and devices, both ends inside the namespace.
ip netns add "$namespace"
ip link add "$sender_device" type veth peer name "$receiver_device"
ip link set "$sender_device" netns "$namespace"
ip link set "$receiver_device" netns "$namespace"
for device in "$sender_device" "$receiver_device"; do
    ip netns exec "$namespace" sysctl -qw "net.ipv6.conf.$device.disable_ipv6=1"
    ip -n "$namespace" link set "$device" up
done

in_namespace() {
    timeout 20 ip netns exec "$namespace" "$@"
}

# --- console simulator: sends on one end, receives on the other ---
cp "$linksim" "$work/linksim-plain"
cp "$linksim" "$work/linksim-capable"
chmod 755 "$work/linksim-plain" "$work/linksim-capable"
setcap "$capabilities" "$work/linksim-capable"
getcap "$work/linksim-capable" | grep -q cap_net_admin,cap_net_raw=eip ||
    fail "setcap left no capabilities on $work/linksim-capable"

linksim_args=(--send "$sender_device" --receive "$receiver_device" --count 20 --rate 200
              --linger-ms 300 --timeout-ms 3000)

status=0
output=$(in_namespace "${as_nobody[@]}" "$work/linksim-plain" "${linksim_args[@]}" 2>&1) || status=$?
if [[ $status -eq 0 ]]; then
    fail "nobody captured without capabilities, so this test proves nothing: $output"
fi
grep -q "cannot open" <<<"$output" || fail "no open failure reported without capabilities: $output"

status=0
output=$(in_namespace "${as_nobody[@]}" "$work/linksim-capable" "${linksim_args[@]}" 2>&1) || status=$?
[[ $status -eq 0 ]] || fail "linksim as nobody with capabilities exited $status: $output"
grep -q "^RESULT sent=20 received=20 lost=0 " <<<"$output" ||
    fail "linksim as nobody with capabilities did not relay all frames: $output"
echo "linksim as nobody with file capabilities: 20 of 20 frames"

# --- headless relay: the status text without capabilities, capture with them ---
if [[ -n $relay ]]; then
    [[ -x $relay ]] || fail "no program at $relay"
    cp "$relay" "$work/relay-plain"
    cp "$relay" "$work/relay-capable"
    chmod 755 "$work/relay-plain" "$work/relay-capable"
    setcap "$capabilities" "$work/relay-capable"
    # The relay writes settings.ini, so nobody needs a directory of its own.
    install -d -o "$nobody_uid" -g "$nobody_gid" "$work/home"
    port=$((20000 + $$ % 20000))
    relay_args=(host --port "$port" --interface "$receiver_device"
                --settings "$work/home/settings.ini" --verbose)

    status=0
    output=$(cd "$work/home" && in_namespace "${as_nobody[@]}" "$work/relay-plain" \
        "${relay_args[@]}" --duration 3 2>&1) || status=$?
    [[ $status -eq 1 ]] || fail "relay without capabilities exited $status, not 1: $output"
    grep -qx "Error: Failed to listen on interface." <<<"$output" ||
        fail "relay without capabilities did not report the interface failure: $output"

    # The console sends for four seconds while the relay runs for five, so
    # frames still arrive once the relay has opened the device.
    console_mac=00:50:F2:0A:0B:0C
    (cd "$work/home" && exec timeout 20 ip netns exec "$namespace" "${as_nobody[@]}" \
        "$work/relay-capable" "${relay_args[@]}" --duration 5 >"$work/relay.out" 2>&1) &
    relay_pid=$!
    in_namespace "$linksim" --send "$sender_device" --source-mac "$console_mac" --count 40 \
        --rate 10 >/dev/null || fail "linksim could not send as root"
    status=0
    wait "$relay_pid" || status=$?
    relay_pid=
    output=$(cat "$work/relay.out")
    [[ $status -eq 0 ]] || fail "relay as nobody with capabilities exited $status: $output"
    grep -qi "$console_mac" <<<"$output" ||
        fail "relay as nobody with capabilities never listed the console $console_mac: $output"
    echo "brindle-relay as nobody with file capabilities: console $console_mac seen"
fi

#!/usr/bin/env bash
# Runs the console simulator, which captures by itself, as the unprivileged
# user nobody, once from a copy of the binary without capabilities and once
# from a copy granted the two capture capabilities, on a veth pair inside a
# network namespace made for this run. Without the capabilities the capture
# device must not open; with them it must capture and inject. (Brindle's own
# programs capture through their helper; least_privilege.sh covers them.)
#   capture_without_root.sh LINKSIM
# Exit 77 (skipped) without root, unless CI is "true": then it fails.
set -euo pipefail

linksim=$1

source "$(dirname "$0")/privilege_test_lib.sh"

require_root_and_tools
[[ -x $linksim ]] || fail "no program at $linksim"

namespace=brcap$$
sender_device=bca$$
receiver_device=bcb$$
work=

cleanup() {
    ip netns delete "$namespace" 2>/dev/null || true
    ip link delete "$sender_device" 2>/dev/null || true
    if [[ -n $work ]]; then
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

work=$(make_capability_dir brindle-caps) || fail "no temporary directory outside a nosuid mount"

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

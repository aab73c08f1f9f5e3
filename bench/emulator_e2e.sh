#!/usr/bin/env bash
# Benchmarks an emulator endpoint end to end, beside a veth device in the
# same run.
#
#   sudo bench/emulator_e2e.sh [BUILD_DIR]      (default: build)
#
# Needs root for the namespaces and the veth relays, and a build with
# brindle-relay and brindle-linksim (preferably Release). Not run by CI.
#
# Two sites joined by a veth "internet". Each site runs two relays: one whose
# LAN is a veth device with brindle-linksim as the console, and one, as the
# unprivileged user nobody, whose LAN is an emulator endpoint with
# brindle-linksim as the emulator on the site's loopback. For each rate the
# same frames go site A to site B once through each pair: one-way p50/p99 and
# loss. Prints a Markdown table; everything it creates is removed on every
# exit path.

set -euo pipefail

BUILD=${1:-build}
RELAY=${BRINDLE_RELAY:-$BUILD/tools/brindle-relay/brindle-relay}
LINKSIM=${BRINDLE_LINKSIM:-$BUILD/tools/brindle-linksim/brindle-linksim}
RUN_SECONDS=${RUN_SECONDS:-3}
RATES=${RATES:-"1000 5000 10000"}
FRAME_SIZE=${FRAME_SIZE:-300}
ENDPOINT_PORT=9968

for program in "$RELAY" "$LINKSIM"; do
    [[ -x $program ]] || { echo "emulator_e2e.sh: no $program (give the build directory)" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "emulator_e2e.sh: needs root" >&2; exit 2; }
# The relays run in directories of their own.
RELAY=$(realpath "$RELAY")
LINKSIM=$(realpath "$LINKSIM")

PREFIX="bre$$"
source "$(dirname "$0")/netns.sh"
# The unprivileged relays read and write their files here.
chmod 755 "$WORK"
UNPRIVILEGED=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --no-new-privs)

start_relay() {  # NS LABEL unprivileged|privileged ARGS...
    local ns=$1 label=$2 who=$3
    shift 3
    mkdir -p "$WORK/$label"
    chmod 777 "$WORK/$label"
    local prefix=()
    [[ $who == unprivileged ]] && prefix=("${UNPRIVILEGED[@]}")
    (cd "$WORK/$label" && exec ip netns exec "$ns" "${prefix[@]}" "$RELAY" "$@" \
        --master 127.0.0.1 >"$WORK/$label.out" 2>&1) &
    PIDS+=("$!")
    for _ in $(seq 100); do
        grep -q "Remote packets: No activity" "$WORK/$label.out" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "emulator_e2e.sh: $label did not start" >&2
    cat "$WORK/$label.out" >&2
    exit 1
}

two_sites

start_relay "$SA" device-host privileged host --port 5000 --interface lan
start_relay "$SB" device-client privileged connect 10.203.0.1 --port 5000 --interface lan
start_relay "$SA" endpoint-host unprivileged host --port 5001 --interface "udp:$ENDPOINT_PORT"
# The receiving emulator is fixed as the peer, so no frame waits for it to
# be learnt.
start_relay "$SB" endpoint-client unprivileged connect 10.203.0.1 --port 5001 \
    --interface "udp:$ENDPOINT_PORT,peer=127.0.0.1:9971"

ROWS=()
for rate in $RATES; do
    count=$(( rate * RUN_SECONDS ))
    for path in device endpoint; do
        out="$WORK/$path-$rate.txt"
        if [[ $path == device ]]; then
            "$LINKSIM" --send eth0 --send-netns "$CA" --receive eth0 --receive-netns "$CB" \
                --count "$count" --rate "$rate" --size "$FRAME_SIZE" --linger-ms 1000 > "$out"
        else
            # The emulators' sides may run as anyone; root only to reach both
            # sites' loopbacks from one process and one clock.
            "$LINKSIM" \
                --send "udp:9970,peer=127.0.0.1:$ENDPOINT_PORT" --send-netns "$SA" \
                --receive "udp:9971,peer=127.0.0.1:$ENDPOINT_PORT" --receive-netns "$SB" \
                --count "$count" --rate "$rate" --size "$FRAME_SIZE" --linger-ms 1000 > "$out"
        fi
        ROWS+=("| $path | $rate | $(result p50_us "$out") | $(result p99_us "$out") | $(loss_percent "$count" "$(result lost "$out")") |")
        echo "$path $rate/s: p50 $(result p50_us "$out") us, p99 $(result p99_us "$out") us, lost $(result lost "$out") of $count"
    done
done

echo
echo "| LAN side | frames/s | p50 us | p99 us | loss % |"
echo "|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"

#!/usr/bin/env bash
# What capturing through the capture helper costs, against capturing inside
# the relay itself, in the two-relay set-up of relay_e2e.sh.
#
#   sudo bench/capture_helper.sh [BUILD_DIR]      (default: build)
#
# Needs root (network namespaces, and in-process capture as the comparison)
# and a build with brindle-relay, brindle-capture and brindle-linksim,
# preferably -DCMAKE_BUILD_TYPE=Release. Not run by CI.
#
# For each way of capturing ("in-process": --interface pcap:lan, the relay
# opens the device itself; "helper": --interface lan, through brindle-capture)
# a host relay at site A and a client relay at site B are joined by a veth
# between the sites. brindle-linksim sends numbered, time-stamped frames on
# console A's LAN and receives them on console B's at 1k, 10k and 50k
# frames/s for RUN_SECONDS each: one-way p50/p99, loss, and the CPU time of
# both relays and their helpers per frame. Prints a Markdown table at the end.
# Everything it creates is removed on every exit path.

set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
RELAY=${BRINDLE_RELAY:-$BUILD/tools/brindle-relay/brindle-relay}
LINKSIM=${BRINDLE_LINKSIM:-$BUILD/tools/brindle-linksim/brindle-linksim}
RUN_SECONDS=${RUN_SECONDS:-3}
FRAME_SIZE=${FRAME_SIZE:-300}
RATES=${RATES:-"1000 10000 50000"}

for program in "$RELAY" "$LINKSIM"; do
    [[ -x $program ]] || { echo "capture_helper.sh: no $program (give the build directory)" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "capture_helper.sh: needs root" >&2; exit 2; }

PREFIX="brh$$"
source "$(dirname "$0")/netns.sh"



two_sites

ROWS=()
for mode in in-process helper; do
    if [[ $mode == in-process ]]; then device=pcap:lan; else device=lan; fi
    start_relay "$SA" "host-$mode" host --interface "$device"
    host=$RELAY_PID
    wait_for_line "$WORK/host-$mode.out" "Remote packets: No activity"
    start_relay "$SB" "client-$mode" connect 10.203.0.1 --interface "$device"
    client=$RELAY_PID
    wait_for_line "$WORK/client-$mode.out" "Remote packets: No activity"

    for rate in $RATES; do
        count=$(( rate * RUN_SECONDS ))
        out="$WORK/$mode-$rate.txt"
        before=$(( $(cpu_ns "$host") + $(cpu_ns "$client") ))
        "$LINKSIM" --send eth0 --send-netns "$CA" --receive eth0 --receive-netns "$CB" \
            --count "$count" --rate "$rate" --size "$FRAME_SIZE" --linger-ms 1000 > "$out"
        after=$(( $(cpu_ns "$host") + $(cpu_ns "$client") ))
        per_frame=$(awk -v t=$(( after - before )) -v n="$count" 'BEGIN { printf "%.2f", t / 1000 / n }')
        ROWS+=("| $mode | $rate | $(result p50_us "$out") | $(result p99_us "$out") | $(loss_percent "$count" "$(result lost "$out")") | $per_frame |")
        echo "$mode $rate/s: p50 $(result p50_us "$out") us, p99 $(result p99_us "$out") us," \
             "lost $(result lost "$out") of $count, CPU $per_frame us/frame"
    done
    kill -INT "$host" "$client"
    wait "$host" "$client" || true
done

echo
echo "Frames of $FRAME_SIZE bytes, $RUN_SECONDS s per rate; one-way latency in microseconds;"
echo "CPU: both relays and their capture helpers, microseconds per frame relayed."
echo
echo "| Capture | Frames/s | p50 (us) | p99 (us) | Loss (%) | CPU (us/frame) |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"

#!/usr/bin/env bash
# Benchmarks the window as a relay: what a frame costs the program people
# run, beside brindle-relay doing the same work.
#
#   sudo bench/window_e2e.sh [BUILD_DIR]      (default: build)
#
# Needs root (network namespaces, capture), Xvfb and xdotool, and a build
# with the window, brindle-relay and brindle-linksim, preferably Release. Not
# run by CI.
#
# A host relay at site A and, at site B, first the window (on a private Xvfb,
# joined by typing the host's address and Return), then brindle-relay in its
# place. brindle-linksim sends frames from console A to console B at 1k and
# 10k frames/s for RUN_SECONDS each; site B injects them through its capture
# helper and counts them on its status line. Reported: one-way p50/p99, loss,
# and the CPU site B's program and its helper spent per frame.
#
# Everything it creates (namespaces, processes, the display) is removed on
# every exit path.

set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
RELAY=${BRINDLE_RELAY:-$BUILD/tools/brindle-relay/brindle-relay}
WINDOW=${BRINDLE_WINDOW:-$BUILD/app/brindle}
LINKSIM=${BRINDLE_LINKSIM:-$BUILD/tools/brindle-linksim/brindle-linksim}
RUN_SECONDS=${RUN_SECONDS:-3}
FRAME_SIZE=${FRAME_SIZE:-300}

for program in "$RELAY" "$WINDOW" "$LINKSIM"; do
    [[ -x $program ]] || { echo "window_e2e.sh: no $program (give the build directory)" >&2; exit 2; }
done
for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || { echo "window_e2e.sh: needs $tool" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "window_e2e.sh: needs root" >&2; exit 2; }

PREFIX="bwn$$"
source "$(dirname "$0")/netns.sh"

two_sites
start_relay "$SA" host host --interface lan --verbose
host=$RELAY_PID
wait_for_line "$WORK/host.out" "Remote packets: No activity"

# A display of its own; its socket in /tmp reaches into every namespace.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -s $WORK/display ]] && break; sleep 0.1; done
[[ -s $WORK/display ]] || { echo "window_e2e.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$WORK/display")"

# site B's program: "window" or "relay"; its process id in SITE_B_PID
start_site_b() {
    mkdir -p "$WORK/$1"
    if [[ $1 == window ]]; then
        printf '[General]\nnickname_set=true\nnickname=bench\nlast_nic=lan\nms_ip=127.0.0.1\nms_port_tcp=1\nms_port_udp=1\nport_mapping=false\n' \
            > "$WORK/window/settings.ini"
        (cd "$WORK/window" && exec ip netns exec "$SB" env QT_QPA_PLATFORM=xcb "$WINDOW" \
            >"$WORK/window.out" 2>&1) &
        SITE_B_PID=$!
        PIDS+=("$SITE_B_PID")
        local id
        id=$(timeout 10 xdotool search --sync --onlyvisible --pid "$SITE_B_PID" | head -n1)
        # No window manager gives the window the focus: a click on the
        # address field (left of the port field, under the lists) does.
        sleep 1
        xdotool mousemove --window "$id" 100 240 click 1
        xdotool type --delay 20 10.203.0.1
        xdotool key Return
    else
        start_relay "$SB" relay connect 10.203.0.1 --interface lan
        SITE_B_PID=$RELAY_PID
    fi
}

# wait_for_host_row LINE TEXT: until the host prints TEXT after line LINE
# of its output, at most 15 s
wait_for_host_row() {
    for _ in $(seq 150); do
        tail -n +"$(( $1 + 1 ))" "$WORK/host.out" | grep -qx -- "$2" && return 0
        sleep 0.1
    done
    echo "window_e2e.sh: the host never printed '$2'" >&2
    command -v import >/dev/null && import -window root "$WORK/screen.png" && echo "screen: $WORK/screen.png" >&2
    cat "$WORK/host.out" "$WORK"/*.out >&2
    exit 1
}

ROWS=()
for program in window relay; do
    lines=$(wc -l < "$WORK/host.out")
    start_site_b "$program"
    wait_for_host_row "$lines" "Peers: 1"
    sleep 1
    for rate in 1000 10000; do
        count=$(( rate * RUN_SECONDS ))
        before=$(cpu_ns "$SITE_B_PID")
        out="$WORK/$program-$rate.txt"
        "$LINKSIM" --send eth0 --send-netns "$CA" --receive eth0 --receive-netns "$CB" \
            --count "$count" --rate "$rate" --size "$FRAME_SIZE" --linger-ms 1000 > "$out"
        after=$(cpu_ns "$SITE_B_PID")
        per_frame=$(awk -v a="$before" -v b="$after" -v n="$count" 'BEGIN { printf "%.1f", (b - a) / 1e3 / n }')
        lost=$(result lost "$out")
        ROWS+=("| $program | $rate | $(result p50_us "$out") | $(result p99_us "$out") | $lost of $count | $per_frame |")
        echo "$program $rate/s: p50 $(result p50_us "$out") us, p99 $(result p99_us "$out") us, lost $lost of $count, site B CPU $per_frame us/frame"
    done
    lines=$(wc -l < "$WORK/host.out")
    kill -TERM "$SITE_B_PID" 2>/dev/null || true
    wait "$SITE_B_PID" 2>/dev/null || true
    # The next program joins from the same address once the host has let
    # this one go.
    wait_for_host_row "$lines" "Peers: 0"
done

echo
echo "Frames of $FRAME_SIZE bytes, $RUN_SECONDS s per rate, console A to console B; one-way latency in microseconds."
echo
echo "| Site B | Frames/s | p50 (us) | p99 (us) | Lost | CPU of site B's program and helper (us/frame) |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"

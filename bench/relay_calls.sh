#!/usr/bin/env bash
# Counts the system calls of a host and a client brindle-relay and of their
# capture helpers while frames cross between two sites, with strace -c.
#
#   sudo bench/relay_calls.sh [BUILD_DIR]      (default: build)
#
# Needs root, strace, and a build with brindle-relay, brindle-capture and
# brindle-linksim. Not run by CI. The set-up is that of capture_helper.sh:
# consoles CA and CB on the LANs of sites SA and SB, both relays capturing
# through their helpers (or in process with INTERFACE=pcap:lan).
# brindle-linksim sends RATE frames/s (1000 unless set) for RUN_SECONDS (5)
# from console A to console B while strace counts every call of the four
# processes. Printed per process: calls per frame relayed, and the receive
# calls that found nothing (strace's errors column: EAGAIN) per wake-up
# (poll or ppoll call). strace slows every call, so the counts matter here,
# not the times.

set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
RELAY=${BRINDLE_RELAY:-$BUILD/tools/brindle-relay/brindle-relay}
LINKSIM=${BRINDLE_LINKSIM:-$BUILD/tools/brindle-linksim/brindle-linksim}
RUN_SECONDS=${RUN_SECONDS:-5}
RATE=${RATE:-1000}
FRAME_SIZE=${FRAME_SIZE:-300}
INTERFACE=${INTERFACE:-lan}

for program in "$RELAY" "$LINKSIM"; do
    [[ -x $program ]] || { echo "relay_calls.sh: no $program (give the build directory)" >&2; exit 2; }
done
command -v strace >/dev/null || { echo "relay_calls.sh: needs strace" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "relay_calls.sh: needs root" >&2; exit 2; }

PREFIX="brc$$"
source "$(dirname "$0")/netns.sh"


two_sites
start_relay "$SA" host host --interface "$INTERFACE"
host=$RELAY_PID
wait_for_line "$WORK/host.out" "Remote packets: No activity"
start_relay "$SB" client connect 10.203.0.1 --interface "$INTERFACE"
client=$RELAY_PID
wait_for_line "$WORK/client.out" "Remote packets: No activity"

tracers=()
labels=()
for role in host client; do
    pid=${!role}
    for traced in "$pid" $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
        name=$role-$(cat "/proc/$traced/comm")
        strace -c -S calls -o "$WORK/$name.calls" -p "$traced" 2>/dev/null &
        tracers+=($!)
        PIDS+=($!)
        labels+=("$name")
    done
done
sleep 0.5   # strace attaches

count=$(( RATE * RUN_SECONDS ))
"$LINKSIM" --send eth0 --send-netns "$CA" --receive eth0 --receive-netns "$CB" \
    --count "$count" --rate "$RATE" --size "$FRAME_SIZE" --linger-ms 500 > "$WORK/linksim.txt"
for tracer in "${tracers[@]}"; do kill -INT "$tracer" 2>/dev/null || true; done
for tracer in "${tracers[@]}"; do wait "$tracer" 2>/dev/null || true; done

echo "$count frames at $RATE/s, $FRAME_SIZE bytes, --interface $INTERFACE; load $(cut -d' ' -f1-3 /proc/loadavg)"
grep '^RESULT ' "$WORK/linksim.txt" || true
echo
echo "| Process | Calls per frame | Wake-ups (poll) per frame | Receives per frame | Empty receives per wake-up |"
echo "|---|---|---|---|---|"
for name in "${labels[@]}"; do
    # strace -c rows: % time, seconds, usecs/call, calls, errors, syscall
    awk -v name="$name" -v frames="$count" '
        $NF ~ /^(poll|ppoll|recv|recvfrom|recvmsg|recvmmsg|total)$/ || NF >= 5 {
            calls = $(NF - 2); errors = $(NF - 1); call = $NF
            if (NF == 5) { calls = $(NF - 1); errors = 0 }
            if (call == "total") { total = calls; next }
            if (call ~ /^p?poll$/) polls += calls
            if (call ~ /^recv/) { receives += calls; empty += errors }
        }
        END {
            printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", name, total / frames, polls / frames,
                receives / frames, polls ? empty / polls : 0
        }' "$WORK/$name.calls"
done
if [[ -n ${SHOW_CALLS:-} ]]; then
    for name in "${labels[@]}"; do echo; echo "$name:"; cat "$WORK/$name.calls"; done
fi

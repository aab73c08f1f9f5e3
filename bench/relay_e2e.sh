#!/usr/bin/env bash
# Benchmarks two brindle-relay processes end to end, beside the plain wire.
#
#   sudo bench/relay_e2e.sh [BUILD_DIR]      (default: build)
#
# Needs root (network namespaces, capture) and a build with brindle-relay and
# brindle-linksim, preferably -DCMAKE_BUILD_TYPE=Release. Not run by CI.
#
# 1. Latency and loss: brindle-linksim sends numbered, time-stamped frames on
#    console A's LAN and receives them on console B's, at 1k, 10k and 50k
#    frames/s for RUN_SECONDS each: once over a plain veth ("wire"), once
#    through a host relay at site A and a client relay at site B joined by a
#    veth between the sites ("relay", capturing through their capture
#    helpers as installed), through a pair that captures in its own process
#    ("in-process", --interface pcap:lan, the same build), and through a
#    pair of relays that share a session password ("secured"). One-way
#    p50/p99, loss, the CPU both relays and their capture helpers spent per
#    frame, and the machine's load average over the run.
# 2. Idle CPU of a host and a client over IDLE_SECONDS with no traffic.
# 3. A host with 8 clients, 2k frames/s in each direction per client (the
#    host's console to all clients, every client's console to the host): CPU
#    of the host and of one client, and loss on every path.
#
# Prints a Markdown table at the end. Everything it creates (namespaces,
# processes) is removed on every exit path.

set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
RELAY=${BRINDLE_RELAY:-$BUILD/tools/brindle-relay/brindle-relay}
LINKSIM=${BRINDLE_LINKSIM:-$BUILD/tools/brindle-linksim/brindle-linksim}
RUN_SECONDS=${RUN_SECONDS:-3}
IDLE_SECONDS=${IDLE_SECONDS:-10}
FAN_SECONDS=${FAN_SECONDS:-5}
FAN_CLIENTS=8
FAN_RATE=2000
FRAME_SIZE=${FRAME_SIZE:-300}

for program in "$RELAY" "$LINKSIM"; do
    [[ -x $program ]] || { echo "relay_e2e.sh: no $program (give the build directory)" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "relay_e2e.sh: needs root" >&2; exit 2; }

PREFIX="brb$$"
source "$(dirname "$0")/netns.sh"

# CPU seconds of a process and of its children that still run (a relay's
# capture helper), every thread, from the scheduler's exact counts.
cpu_with_helpers() {
    awk -v ns="$(cpu_ns "$1")" 'BEGIN { printf "%.6f", ns / 1e9 }'
}

# the 1-minute load average now
load_now() { cut -d' ' -f1 /proc/loadavg; }

# percent of one core between two cpu_with_helpers readings over SECONDS
cpu_percent() { awk -v a="$1" -v b="$2" -v s="$3" 'BEGIN { printf "%.2f", (b - a) * 100 / s }'; }

# the last "LABEL: N" total a relay printed, 0 when none
last_total() { grep -E "^$2: [0-9]+$" "$1" | tail -n1 | sed 's/.*: //' | grep . || echo 0; }

# UDP datagrams the kernel of namespace NS dropped for a full receive buffer
udp_rcvbuf_errors() {
    ip netns exec "$1" awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) col[$i] = i; n = 1 }
                                      else print $col["RcvbufErrors"] }' /proc/net/snmp
}

# a count for arithmetic: "-" (not measured) counts as 0
count_of() { [[ $1 == - ]] && echo 0 || echo "$1"; }


ROWS=()

# ---- 1. latency and loss, wire and relay ---------------------------------
CA="$PREFIX-ca" CB="$PREFIX-cb" SA="$PREFIX-sa" SB="$PREFIX-sb" WA="$PREFIX-wa" WB="$PREFIX-wb"
for ns in "$CA" "$CB" "$SA" "$SB" "$WA" "$WB"; do add_ns "$ns"; done
veth "$WA" eth0 "$WB" eth0                 # the wire
veth "$CA" eth0 "$SA" lan                  # console A's LAN
veth "$CB" eth0 "$SB" lan                  # console B's LAN
veth "$SA" wan "$SB" wan                   # the internet between the sites
ip -n "$SA" addr add 10.201.0.1/24 dev wan
ip -n "$SB" addr add 10.201.0.2/24 dev wan

start_relay "$SA" host host --interface lan
host=$RELAY_PID
wait_for_line "$WORK/host.out" "Remote packets: No activity"
start_relay "$SB" client connect 10.201.0.1 --interface lan
client=$RELAY_PID
wait_for_line "$WORK/client.out" "Remote packets: No activity"

# The same two sites once more, capturing in the relays' own processes.
CA3="$PREFIX-ca3" CB3="$PREFIX-cb3" SA3="$PREFIX-sa3" SB3="$PREFIX-sb3"
site_pair "$CA3" "$CB3" "$SA3" "$SB3"
start_relay "$SA3" phost host --interface pcap:lan
phost=$RELAY_PID
wait_for_line "$WORK/phost.out" "Remote packets: No activity"
start_relay "$SB3" pclient connect 10.203.0.1 --interface pcap:lan
pclient=$RELAY_PID
wait_for_line "$WORK/pclient.out" "Remote packets: No activity"

# The same two sites once more, secured with a password.
CA2="$PREFIX-ca2" CB2="$PREFIX-cb2" SA2="$PREFIX-sa2" SB2="$PREFIX-sb2"
site_pair "$CA2" "$CB2" "$SA2" "$SB2"
echo "a benchmark passphrase that is long enough" > "$WORK/password"
chmod 600 "$WORK/password"
start_relay "$SA2" shost host --interface lan --password-file "$WORK/password"
shost=$RELAY_PID
wait_for_line "$WORK/shost.out" "Remote packets: No activity"
start_relay "$SB2" sclient connect 10.203.0.1 --interface lan --password-file "$WORK/password"
sclient=$RELAY_PID
wait_for_line "$WORK/sclient.out" "Remote packets: No activity"

for rate in 1000 10000 50000; do
    count=$(( rate * RUN_SECONDS ))
    for path in wire in-process relay secured; do
        pair=()
        case $path in
            wire) send_ns=$WA receive_ns=$WB ;;
            in-process) send_ns=$CA3 receive_ns=$CB3 pair=("$phost" "$pclient") ;;
            relay) send_ns=$CA receive_ns=$CB pair=("$host" "$client") ;;
            secured) send_ns=$CA2 receive_ns=$CB2 pair=("$shost" "$sclient") ;;
        esac
        cpu_before=0
        for pid in "${pair[@]}"; do cpu_before=$(awk -v a="$cpu_before" -v b="$(cpu_with_helpers "$pid")" 'BEGIN { print a + b }'); done
        load_before=$(load_now)
        out="$WORK/$path-$rate.txt"
        "$LINKSIM" --send eth0 --send-netns "$send_ns" --receive eth0 --receive-netns "$receive_ns" \
            --count "$count" --rate "$rate" --size "$FRAME_SIZE" --linger-ms 1000 > "$out"
        per_frame=-
        if ((${#pair[@]} > 0)); then
            cpu_after=0
            for pid in "${pair[@]}"; do cpu_after=$(awk -v a="$cpu_after" -v b="$(cpu_with_helpers "$pid")" 'BEGIN { print a + b }'); done
            # Both relays' and their helpers' CPU, idle time included, per
            # frame relayed.
            per_frame=$(awk -v a="$cpu_before" -v b="$cpu_after" -v n="$count" 'BEGIN { printf "%.1f", (b - a) * 1e6 / n }')
        fi
        load="$load_before-$(load_now)"
        ROWS+=("| $path | $rate | $(result p50_us "$out") | $(result p99_us "$out") | $(loss_percent "$count" "$(result lost "$out")") | $per_frame | $load |")
        echo "$path $rate/s: p50 $(result p50_us "$out") us, p99 $(result p99_us "$out") us, lost $(result lost "$out") of $count, CPU $per_frame us/frame, load $load"
    done
done

# ---- 2. idle CPU ----------------------------------------------------------
host_before=$(cpu_with_helpers "$host"); client_before=$(cpu_with_helpers "$client")
sleep "$IDLE_SECONDS"
host_idle=$(cpu_percent "$host_before" "$(cpu_with_helpers "$host")" "$IDLE_SECONDS")
client_idle=$(cpu_percent "$client_before" "$(cpu_with_helpers "$client")" "$IDLE_SECONDS")
echo "idle CPU over ${IDLE_SECONDS}s: host $host_idle %, client $client_idle %"
kill -INT "$host" "$client" "$shost" "$sclient" "$phost" "$pclient"
wait "$host" "$client" "$shost" "$sclient" "$phost" "$pclient" || true

# ---- 3. a host with 8 clients ---------------------------------------------
NET="$PREFIX-net" HS="$PREFIX-hs" HC="$PREFIX-hc"
add_ns "$NET"
ip -n "$NET" link add br0 type bridge
ip -n "$NET" link set br0 up
add_ns "$HS"; add_ns "$HC"
veth "$HC" eth0 "$HS" lan
veth "$HS" wan "$NET" hs
ip -n "$NET" link set hs master br0
ip -n "$HS" addr add 10.202.0.100/24 dev wan
start_relay "$HS" fanhost host --interface lan
fan_host=$RELAY_PID
wait_for_line "$WORK/fanhost.out" "Remote packets: No activity"
fan_clients=()
for i in $(seq 1 $FAN_CLIENTS); do
    add_ns "$PREFIX-s$i"; add_ns "$PREFIX-c$i"
    veth "$PREFIX-c$i" eth0 "$PREFIX-s$i" lan
    veth "$PREFIX-s$i" wan "$NET" "s$i"
    ip -n "$NET" link set "s$i" master br0
    ip -n "$PREFIX-s$i" addr add "10.202.0.$i/24" dev wan
    start_relay "$PREFIX-s$i" "fan$i" connect 10.202.0.100 --interface lan
    fan_clients+=("$RELAY_PID")
done
for i in $(seq 1 $FAN_CLIENTS); do wait_for_line "$WORK/fan$i.out" "Remote packets: No activity"; done

count=$(( FAN_RATE * FAN_SECONDS ))
linksim_pids=()
run_linksim() {  # OUT ARGS...
    local out=$1
    shift
    "$LINKSIM" "$@" --count "$count" --size "$FRAME_SIZE" > "$out" 2>&1 &
    PIDS+=($!)
    linksim_pids+=($!)
}
# Receivers first: one per client console for the host's run, and one on
# the host's console for the first client's run (every receiver on that
# console sees all 16k frames/s, so one stands for the rest; the host
# relay's own total counts every client's frames).
for i in $(seq 1 $FAN_CLIENTS); do
    run_linksim "$WORK/down$i.txt" --receive eth0 --receive-netns "$PREFIX-c$i" --run-id 100 \
        --linger-ms 1500 --timeout-ms 10000
done
run_linksim "$WORK/up1.txt" --receive eth0 --receive-netns "$HC" --run-id 201 \
    --linger-ms 1500 --timeout-ms 10000
sleep 1
rcvbuf_before=$(udp_rcvbuf_errors "$HS")
host_before=$(cpu_with_helpers "$fan_host"); client_before=$(cpu_with_helpers "${fan_clients[0]}")
senders=()
"$LINKSIM" --send eth0 --send-netns "$HC" --run-id 100 --rate "$FAN_RATE" --count "$count" \
    --size "$FRAME_SIZE" --source-mac 00:50:F2:00:01:00 > "$WORK/send-host.txt" 2>&1 &
senders+=($!); PIDS+=($!)
for i in $(seq 1 $FAN_CLIENTS); do
    "$LINKSIM" --send eth0 --send-netns "$PREFIX-c$i" --run-id $(( 200 + i )) --rate "$FAN_RATE" \
        --count "$count" --size "$FRAME_SIZE" --source-mac "00:50:F2:00:02:0$i" \
        > "$WORK/send-$i.txt" 2>&1 &
    senders+=($!); PIDS+=($!)
done
start=$(date +%s.%N)
wait "${senders[@]}" || true
elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
host_busy=$(cpu_percent "$host_before" "$(cpu_with_helpers "$fan_host")" "$elapsed")
client_busy=$(cpu_percent "$client_before" "$(cpu_with_helpers "${fan_clients[0]}")" "$elapsed")
wait "${linksim_pids[@]}" || true
sleep 1.5   # the relays print their totals at most once a second
rcvbuf_drops=$(( $(udp_rcvbuf_errors "$HS") - rcvbuf_before ))

down_lost=0
for i in $(seq 1 $FAN_CLIENTS); do
    down_lost=$(( down_lost + $(count_of "$(result lost "$WORK/down$i.txt")") ))
done
total=$(( count * FAN_CLIENTS ))
host_injected=$(last_total "$WORK/fanhost.out" "Remote packets")
up_lost=$(( total - host_injected ))
echo "8 clients at ${FAN_RATE}/s each way: host CPU $host_busy %, client CPU $client_busy %," \
     "lost $down_lost of $total to the clients, $up_lost of $total to the host" \
     "($rcvbuf_drops dropped by the host's full socket buffer; console sample:" \
     "lost $(result lost "$WORK/up1.txt") of $count, p50 $(result p50_us "$WORK/up1.txt") us)"

echo
echo "Frames of $FRAME_SIZE bytes, $RUN_SECONDS s per rate; one-way latency in microseconds."
echo
echo "| Path | Frames/s | p50 (us) | p99 (us) | Loss (%) | CPU of both relays and helpers (us/frame) | Load (1 min, before-after) |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
echo
echo "| Load | Host CPU with its helper (% of a core) | Client CPU with its helper (% of a core) | Loss (%) |"
echo "|---|---|---|---|"
echo "| idle, ${IDLE_SECONDS} s | $host_idle | $client_idle | - |"
echo "| 8 clients, ${FAN_RATE}/s each way | $host_busy | $client_busy | to clients $(loss_percent "$total" "$down_lost"), to host $(loss_percent "$total" "$up_lost") |"

#!/usr/bin/env bash
# Soak benchmark: one host and four clients (headless brindle-relay), each in
# a network namespace of its own with its own LAN (a veth pair), joined by a
# bridge that plays the Internet. A simulated console (brindle-linksim) on
# every LAN sends numbered system-link frames at a fixed rate: the host's
# console towards all clients, each client's console towards the host. At the
# far ends receivers count what arrived, what was lost and what came twice,
# while the relays' resident memory and CPU time are sampled.
#
#   bench/soak.sh [SECONDS] [FRAMES_PER_SECOND]    (default 600 and 5000)
#
# Environment: SOAK_CLIENTS (default 4), SOAK_FRAME_SIZE (default 300),
# SOAK_BUILD_DIR (a build tree that has brindle-relay and brindle-linksim;
# default build-soak, configured and built here), SOAK_OUT (where the logs,
# the samples and summary.txt go). Needs root. Exit status 0 when the target
# is met (no loss, no duplicates, flat memory), 3 when it is missed, 1 when
# the soak could not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
rate=${2:-5000}
clients=${SOAK_CLIENTS:-4}
frame_size=${SOAK_FRAME_SIZE:-300}
sample_every=10
warm_up=5
# Resident memory counts as flat when it grows by less than this after the
# warm-up (kB), which leaves room for allocator noise.
flat_slack_kb=1024

for value in "$seconds" "$rate" "$clients" "$frame_size"; do
  if ! [[ $value =~ ^[0-9]+$ ]] || ((value < 1)); then
    echo "soak: arguments must be positive whole numbers" >&2
    exit 1
  fi
done
if (($(id -u) != 0)); then
  echo "soak: needs root for namespaces, veth pairs and capture" >&2
  exit 1
fi

build_dir=${SOAK_BUILD_DIR:-$root/build-soak}
if [[ -z ${SOAK_BUILD_DIR:-} ]]; then
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLE_GUI=OFF \
    -DBRINDLE_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target brindle-relay brindle-linksim
fi
relay=$build_dir/tools/brindle-relay/brindle-relay
linksim=$build_dir/tools/brindle-linksim/brindle-linksim
for program in "$relay" "$linksim"; do
  if [[ ! -x $program ]]; then
    echo "soak: $program is missing; build brindle-relay and brindle-linksim first" >&2
    exit 1
  fi
done

out=${SOAK_OUT:-$build_dir/soak-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
tag=bsk$$
nodes=(h)
for ((i = 1; i <= clients; i++)); do nodes+=("c$i"); done
pids=()
namespaces=()

cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# nsenter executes the program itself (no process in between), so the PID
# taken below is the relay's own.
in_ns() {
  local ns=$1
  shift
  nsenter --net="/run/netns/$ns" "$@"
}

new_ns() {
  ip netns add "$1"
  namespaces+=("$1")
  # No IPv6 on new devices: the kernel then sends nothing of its own on the
  # LANs, and the relays talk IPv4 across the bridge.
  in_ns "$1" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}

echo "soak: $clients clients, $rate frames/s each way per client, ${seconds}s, frames of $frame_size bytes"
echo "soak: output in $out"

new_ns "$tag-wan"
ip -n "$tag-wan" link add br0 type bridge
ip -n "$tag-wan" link set br0 up
index=0
for node in "${nodes[@]}"; do
  ns=$tag-$node
  new_ns "$ns"
  ip link add wan0 netns "$ns" type veth peer name "p$index" netns "$tag-wan"
  ip -n "$tag-wan" link set "p$index" master br0 up
  ip -n "$ns" addr add "10.77.0.$((index + 1))/24" dev wan0
  ip -n "$ns" link set wan0 up
  # The LAN: the relay captures and injects on lan0, the console sits on con0.
  ip -n "$ns" link add lan0 type veth peer name con0
  ip -n "$ns" link set lan0 up
  ip -n "$ns" link set con0 up
  index=$((index + 1))
done

run_seconds=$((seconds + warm_up + 30))
host_run_id=100
count=$((rate * seconds))

start_relay() {
  local node=$1
  shift
  # Started directly, not through a shell function, so that $! is the
  # relay itself.
  nsenter --net="/run/netns/$tag-$node" "$relay" "$@" --interface lan0 \
    --settings "$out/$node.ini" --nick "$node" --duration "$run_seconds" \
    >"$out/relay-$node.log" 2>&1 &
  pids+=($!)
  relay_pid[$node]=$!
}
declare -A relay_pid
start_relay h host --port 5000
sleep 1
for ((i = 1; i <= clients; i++)); do
  start_relay "c$i" connect 10.77.0.1 --port 5000
done

# Bounded wait until every client has joined (its status leaves
# "Connecting...").
joined=0
for ((attempt = 0; attempt < 300 && joined < clients; attempt++)); do
  joined=0
  for ((i = 1; i <= clients; i++)); do
    if grep -q "Remote packets" "$out/relay-c$i.log" 2>/dev/null; then joined=$((joined + 1)); fi
  done
  sleep 0.1
done
if ((joined < clients)); then
  echo "soak: only $joined of $clients clients joined within 30 s" >&2
  tail -n 5 "$out"/relay-*.log >&2
  exit 1
fi

# Receivers first, so that no frame goes out before someone listens.
receiver_pids=()
start_receiver() {
  local node=$1 run_id=$2 name=$3
  "$linksim" --receive con0 --receive-netns "$tag-$node" --run-id "$run_id" \
    --timeout-ms 60000 --linger-ms 3000 >"$out/receive-$name.log" 2>&1 &
  pids+=($!)
  receiver_pids+=($!)
}
for ((i = 1; i <= clients; i++)); do
  start_receiver h $((host_run_id + i)) "h-from-c$i"
  start_receiver "c$i" $host_run_id "c$i-from-h"
done
sleep 1

sender_pids=()
start_sender() {
  local node=$1 run_id=$2 mac=$3
  "$linksim" --send con0 --send-netns "$tag-$node" --run-id "$run_id" --source-mac "$mac" \
    --count "$count" --rate "$rate" --size "$frame_size" >"$out/send-$node.log" 2>&1 &
  pids+=($!)
  sender_pids+=($!)
}
start_sender h $host_run_id 00:50:F2:00:00:64
for ((i = 1; i <= clients; i++)); do
  start_sender "c$i" $((host_run_id + i)) "00:50:F2:00:01:$(printf '%02X' "$i")"
done

# Resident memory (kB) and CPU time (clock ticks) of every relay over time.
ticks=$(getconf CLK_TCK)
samples=$out/samples.csv
echo "elapsed_s,node,rss_kb,cpu_ticks" >"$samples"
sample() {
  local elapsed=$1 node pid rss cpu
  for node in "${nodes[@]}"; do
    pid=${relay_pid[$node]}
    [[ -r /proc/$pid/status ]] || continue
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    cpu=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    echo "$elapsed,$node,$rss,$cpu" >>"$samples"
  done
}
started=$SECONDS
sample 0
while :; do
  running=0
  for pid in "${sender_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then running=1; fi
  done
  ((running)) || break
  if ((SECONDS - started > seconds + 60)); then
    echo "soak: senders did not finish in time" >&2
    exit 1
  fi
  sleep "$sample_every"
  sample $((SECONDS - started))
done
sample $((SECONDS - started))
for pid in "${receiver_pids[@]}"; do wait "$pid" || true; done

# Stop the relays as Stop would, and check they ended cleanly.
for node in "${nodes[@]}"; do kill -TERM "${relay_pid[$node]}" 2>/dev/null || true; done
relay_failures=0
for node in "${nodes[@]}"; do
  if ! wait "${relay_pid[$node]}"; then relay_failures=$((relay_failures + 1)); fi
done
pids=()

summary=$out/summary.txt
{
  echo "soak: $clients clients, $rate frames/s each way per client, ${seconds}s, frames of $frame_size bytes"
  echo "kernel $(uname -r), $(nproc) cores"
  total_lost=0
  total_dup=0
  total_received=0
  for log in "$out"/receive-*.log; do
    name=$(basename "$log" .log)
    name=${name#receive-}
    result=$(grep '^RESULT' "$log" || echo "RESULT received=- lost=- duplicated=-")
    received=$(sed -n 's/.* received=\([0-9-]*\).*/\1/p' <<<"$result")
    lost=$(sed -n 's/.* lost=\([0-9-]*\).*/\1/p' <<<"$result")
    dup=$(sed -n 's/.* duplicated=\([0-9-]*\).*/\1/p' <<<"$result")
    p99=$(sed -n 's/.* p99_us=\([0-9.-]*\).*/\1/p' <<<"$result")
    printf "%-12s received %10s of %s  lost %6s  duplicated %6s  p99 %s us\n" \
      "$name" "$received" "$count" "$lost" "$dup" "$p99"
    [[ $received =~ ^[0-9]+$ ]] && total_received=$((total_received + received))
    if [[ $lost =~ ^[0-9]+$ ]]; then total_lost=$((total_lost + lost)); else total_lost=$((total_lost + count)); fi
    [[ $dup =~ ^[0-9]+$ ]] && total_dup=$((total_dup + dup))
  done
  echo "total: received $total_received, lost $total_lost, duplicated $total_dup"
  flat=1
  for node in "${nodes[@]}"; do
    awk -F, -v node="$node" -v warm="$warm_up" -v ticks="$ticks" -v slack="$flat_slack_kb" '
      $2 == node && $1 >= warm {
        if (first == "") { first = $3; firstT = $1; firstC = $4 }
        last = $3; lastT = $1; lastC = $4
        if ($3 > max) max = $3
      }
      END {
        cpu = (lastT > firstT) ? 100.0 * (lastC - firstC) / ticks / (lastT - firstT) : 0
        growth = last - first
        printf "relay %-3s RSS %6d kB after warm-up, %6d kB at end, %6d kB max (growth %+d kB)  CPU %5.1f%%\n", node, first, last, max, growth, cpu
        exit (growth > slack) ? 1 : 0
      }' "$samples" || flat=0
  done
  if ((relay_failures > 0)); then echo "relays that did not end cleanly: $relay_failures"; fi
  # Where frames were dropped, if they were: the UDP counters of each
  # namespace (a full receive buffer shows as RcvbufErrors) and the drops of
  # each device.
  for node in "${nodes[@]}"; do
    in_ns "$tag-$node" awk '/^Udp:/ { if (!names) { names = 1; for (i = 2; i <= NF; i++) n[i] = $i } else for (i = 2; i <= NF; i++) if (n[i] ~ /^(InDatagrams|OutDatagrams|RcvbufErrors|SndbufErrors|InErrors|MemErrors)$/) printf "%s %s  ", n[i], $i }' /proc/net/snmp |
      sed "s/^/udp $node: /"
    echo
    for device in wan0 lan0 con0; do
      ip -n "$tag-$node" -s link show "$device" |
        awk -v d="$device" -v node="$node" '/RX:/ {getline; rx = $4} /TX:/ {getline; tx = $4} END {printf "drops %s %s: rx %s tx %s\n", node, d, rx, tx}'
    done
  done
  if ((total_lost == 0 && total_dup == 0 && flat == 1 && relay_failures == 0)); then
    echo "target met: no loss, no duplicates, flat memory"
  else
    echo "target MISSED"
  fi
} | tee "$summary"
grep -q "^target met" "$summary" || exit 3

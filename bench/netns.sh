# Namespaces, veth pairs and background processes for the benchmark scripts,
# all removed on every exit path. Sourced after `set -euo pipefail`; the
# script keeps its own PREFIX for names.

WORK=$(mktemp -d)
NAMESPACES=()
PIDS=()

cleanup() {
    for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    # KEEP_WORK=1 keeps the logs for a look afterwards.
    if [[ -n ${KEEP_WORK:-} ]]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# add_ns NAME: a namespace with loopback up and IPv6 off.
add_ns() {
    ip netns add "$1"
    NAMESPACES+=("$1")
    ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip -n "$1" link set lo up
}

# veth NS1 DEV1 NS2 DEV2: a pair between two namespaces, both ends up, with
# the offloads off so that frames on the wire are the bytes written.
veth() {
    ip -n "$1" link add "$2" type veth peer name "$4" netns "$3"
    for end in "$1 $2" "$3 $4"; do
        set -- $end
        ip netns exec "$1" ethtool -K "$2" rx off tx off tso off gso off gro off >/dev/null 2>&1 || true
        ip -n "$1" link set "$2" up
    done
}

# wait_for_line FILE TEXT: until TEXT appears in FILE, at most 10 s; else the
# script ends with the file's contents.
wait_for_line() {
    for _ in $(seq 100); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$(basename "$0"): '$2' did not appear in $1" >&2
    cat "$1" >&2
    exit 1
}

# site_pair CA CB SA SB: consoles CA and CB on the LANs ("eth0" to "lan") of
# sites SA and SB, joined by "wan" (10.203.0.1 at SA, 10.203.0.2 at SB).
site_pair() {
    for ns in "$@"; do add_ns "$ns"; done
    veth "$1" eth0 "$3" lan
    veth "$2" eth0 "$4" lan
    veth "$3" wan "$4" wan
    ip -n "$3" addr add 10.203.0.1/24 dev wan
    ip -n "$4" addr add 10.203.0.2/24 dev wan
}

# two_sites: site_pair with the four namespace names CA, CB, SA and SB set
# from PREFIX.
two_sites() {
    CA="$PREFIX-ca" CB="$PREFIX-cb" SA="$PREFIX-sa" SB="$PREFIX-sb"
    site_pair "$CA" "$CB" "$SA" "$SB"
}

# cpu_ns PID: CPU nanoseconds of a process and its children that still run
# (a relay's capture helper), every thread.
cpu_ns() {
    local pid task total=0 fields
    for pid in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
        for task in /proc/"$pid"/task/*; do
            read -r -a fields < "$task/schedstat" || continue
            total=$(( total + fields[0] ))
        done
    done
    echo "$total"
}

# start_relay NS LABEL ARGS...: starts $RELAY in NS with a working directory
# of its own and --master 127.0.0.1, output in WORK/LABEL.out; its process id
# is left in RELAY_PID.
start_relay() {
    local ns=$1 label=$2
    shift 2
    mkdir -p "$WORK/$label"
    (cd "$WORK/$label" && exec ip netns exec "$ns" "$RELAY" "$@" --master 127.0.0.1 \
        >"$WORK/$label.out" 2>&1) &
    RELAY_PID=$!
    PIDS+=("$RELAY_PID")
}

# result NAME FILE: a field of brindle-linksim's RESULT line in FILE, "-"
# when there is none.
result() {
    local value
    value=$(grep '^RESULT ' "$2" | tail -n1 | tr ' ' '\n' | sed -n "s/^$1=//p")
    echo "${value:--}"
}

# loss_percent SENT LOST: LOST of SENT in percent, "-" when not measured.
loss_percent() {
    awk -v sent="$1" -v lost="$2" 'BEGIN { if (sent == 0 || lost == "-") print "-"; else printf "%.2f", lost * 100 / sent }'
}

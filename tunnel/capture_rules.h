#pragma once

/* The frame rules the capture helper enforces, in C so that the helper (which
 * links nothing but libc, libpcap and libcap) and the engine share one copy.
 * Every function is pure over the bytes it is given. */

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

/* Bytes up to and including the IPv4 destination address. */
#define BRINDLE_CAPTURE_MIN_FRAME 34u
#define BRINDLE_CAPTURE_ETHERNET_HEADER 14u
/* Ethernet, IPv4 without options and UDP headers. */
#define BRINDLE_INJECT_MIN_FRAME 42u
/* The port consoles and emulators use for system link. */
#define BRINDLE_SYSTEM_LINK_PORT 3074u
/* The MTU of the Ethernet consoles sit on. */
#define BRINDLE_ETHERNET_MTU 1500
#define BRINDLE_MAX_PORT_RANGES 16u
/* Longest port list text taken, with room for every range. */
#define BRINDLE_PORTS_TEXT_MAX 192u

static inline uint32_t brindle_capture_be32(const unsigned char *bytes) {
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) |
           (uint32_t)bytes[3];
}

static inline uint16_t brindle_capture_be16(const unsigned char *bytes) {
    return (uint16_t)(((unsigned)bytes[0] << 8) | (unsigned)bytes[1]);
}

/* System-link traffic: the IPv4 source (bytes 26..29) or destination (30..33)
 * address is 0.0.0.1, read at those offsets whatever the type says. */
static inline int brindle_capture_is_system_link(const unsigned char *frame, size_t length) {
    return length >= BRINDLE_CAPTURE_MIN_FRAME &&
           (brindle_capture_be32(frame + 26) == 1u || brindle_capture_be32(frame + 30) == 1u);
}

static inline int brindle_capture_is_ipv4(const unsigned char *frame, size_t length) {
    return length >= BRINDLE_CAPTURE_ETHERNET_HEADER && frame[12] == 0x08 && frame[13] == 0x00;
}

/* What reaches the parent: an untagged IPv4 frame (type 0x0800) that is
 * system-link traffic. Nothing else on the segment is its business. */
static inline int brindle_capture_may_deliver(const unsigned char *frame, size_t length) {
    return brindle_capture_is_system_link(frame, length) && brindle_capture_is_ipv4(frame, length);
}

/* Frames this short are never relayed, whatever they carry. */
#define BRINDLE_RELAY_MIN_FRAME 38u

/* What the engine relays and takes for a console's traffic: system-link
 * traffic longer than the shortest frame a console sends. */
static inline int brindle_is_relayed_frame(const unsigned char *frame, size_t length) {
    return length >= BRINDLE_RELAY_MIN_FRAME && brindle_capture_is_system_link(frame, length);
}

/* The UDP ports a frame from a peer may use, as inclusive ranges. */
struct brindle_port_ranges {
    unsigned count;
    uint16_t first[BRINDLE_MAX_PORT_RANGES];
    uint16_t last[BRINDLE_MAX_PORT_RANGES];
};

/* The system-link port alone. */
static inline struct brindle_port_ranges brindle_default_ports(void) {
    struct brindle_port_ranges ports;
    unsigned i;
    ports.count = 1;
    for (i = 0; i < BRINDLE_MAX_PORT_RANGES; ++i) {
        ports.first[i] = 0;
        ports.last[i] = 0;
    }
    ports.first[0] = BRINDLE_SYSTEM_LINK_PORT;
    ports.last[0] = BRINDLE_SYSTEM_LINK_PORT;
    return ports;
}

static inline int brindle_port_allowed(const struct brindle_port_ranges *ports, uint16_t port) {
    unsigned i;
    for (i = 0; i < ports->count && i < BRINDLE_MAX_PORT_RANGES; ++i) {
        if (port >= ports->first[i] && port <= ports->last[i])
            return 1;
    }
    return 0;
}

/* One decimal port 1..65535 at *at, which moves past it; 0 when there is none. */
static inline unsigned brindle_parse_port_number(const char **at) {
    unsigned value = 0;
    int digits = 0;
    while (**at >= '0' && **at <= '9') {
        value = value * 10u + (unsigned)(**at - '0');
        if (++digits > 5 || value > 65535u)
            return 0;
        ++*at;
    }
    return digits == 0 ? 0 : value;
}

/* "3074", "3074,1000-1010": ports or ranges, separated by commas, blanks
 * around them allowed. 1 with *ports filled, 0 (leaving it alone) for an
 * empty text, a port outside 1..65535, a range that runs backwards or more
 * than BRINDLE_MAX_PORT_RANGES entries. */
static inline int brindle_parse_ports(const char *text, struct brindle_port_ranges *ports) {
    struct brindle_port_ranges parsed = brindle_default_ports();
    const char *at = text;
    parsed.count = 0;
    if (text == NULL)
        return 0;
    for (;;) {
        unsigned first;
        unsigned last;
        while (*at == ' ')
            ++at;
        first = brindle_parse_port_number(&at);
        if (first == 0)
            return 0;
        last = first;
        while (*at == ' ')
            ++at;
        if (*at == '-') {
            ++at;
            while (*at == ' ')
                ++at;
            last = brindle_parse_port_number(&at);
            if (last < first)
                return 0;
            while (*at == ' ')
                ++at;
        }
        if (parsed.count == BRINDLE_MAX_PORT_RANGES)
            return 0;
        parsed.first[parsed.count] = (uint16_t)first;
        parsed.last[parsed.count] = (uint16_t)last;
        ++parsed.count;
        if (*at == '\0')
            break;
        if (*at != ',')
            return 0;
        ++at;
    }
    *ports = parsed;
    return 1;
}

/* Why a frame from a peer may not go onto the LAN. The first group is told
 * by the frame's bytes alone; the rest need to know the LAN. */
enum brindle_inject_verdict {
    BRINDLE_INJECT_OK = 0,
    /* Not Ethernet II carrying IPv4 (another type, a VLAN tag, a runt). */
    BRINDLE_REFUSE_NOT_IPV4,
    /* IPv4 version, header length (no options) or total length. */
    BRINDLE_REFUSE_IP_HEADER,
    BRINDLE_REFUSE_FRAGMENT,
    BRINDLE_REFUSE_NOT_UDP,
    /* Source not 0.0.0.1, or destination neither 0.0.0.1 nor broadcast. */
    BRINDLE_REFUSE_ADDRESS,
    BRINDLE_REFUSE_PORT,
    /* Multicast or all-zero source hardware address. */
    BRINDLE_REFUSE_SOURCE_MAC,
    /* A multicast destination other than broadcast. */
    BRINDLE_REFUSE_MULTICAST,
    BRINDLE_REFUSE_TOO_LARGE,
    /* The source is a device's own address or in its neighbour table. */
    BRINDLE_REFUSE_LAN_SOURCE,
    /* Unicast to an address that is no console on this LAN. */
    BRINDLE_REFUSE_UNKNOWN_DESTINATION,
    BRINDLE_REFUSE_REASONS
};

static inline int brindle_mac_is_broadcast(const unsigned char *mac) {
    return (mac[0] & mac[1] & mac[2] & mac[3] & mac[4] & mac[5]) == 0xFF;
}

/* The frame's shape: what the injection rule says from the bytes alone. A
 * console's system-link frame is untagged Ethernet II, IPv4 without options
 * or fragments, UDP from 0.0.0.1 to 0.0.0.1 or 255.255.255.255 between
 * allowed ports, from a unicast hardware address to broadcast or unicast,
 * and no larger than the device's MTU allows. */
static inline enum brindle_inject_verdict brindle_inject_shape(
    const unsigned char *frame, size_t length, int mtu, const struct brindle_port_ranges *ports) {
    static const unsigned char zero[6] = {0, 0, 0, 0, 0, 0};
    const unsigned char *ip = frame + BRINDLE_CAPTURE_ETHERNET_HEADER;
    uint32_t destination;
    uint16_t total;
    unsigned i;
    int sourceZero = 1;
    if (length < BRINDLE_INJECT_MIN_FRAME || !brindle_capture_is_ipv4(frame, length))
        return BRINDLE_REFUSE_NOT_IPV4;
    total = brindle_capture_be16(ip + 2);
    if (ip[0] != 0x45 || total < 28u || total > length - BRINDLE_CAPTURE_ETHERNET_HEADER)
        return BRINDLE_REFUSE_IP_HEADER;
    /* More-fragments flag or a fragment offset; "don't fragment" is fine. */
    if ((brindle_capture_be16(ip + 6) & 0x3FFFu) != 0)
        return BRINDLE_REFUSE_FRAGMENT;
    if (ip[9] != 17)
        return BRINDLE_REFUSE_NOT_UDP;
    destination = brindle_capture_be32(ip + 16);
    if (brindle_capture_be32(ip + 12) != 1u || (destination != 1u && destination != 0xFFFFFFFFu))
        return BRINDLE_REFUSE_ADDRESS;
    if (!brindle_port_allowed(ports, brindle_capture_be16(ip + 20)) ||
        !brindle_port_allowed(ports, brindle_capture_be16(ip + 22)))
        return BRINDLE_REFUSE_PORT;
    for (i = 0; i < 6; ++i)
        sourceZero &= frame[6 + i] == zero[i];
    if ((frame[6] & 1u) != 0 || sourceZero)
        return BRINDLE_REFUSE_SOURCE_MAC;
    if ((frame[0] & 1u) != 0 && !brindle_mac_is_broadcast(frame))
        return BRINDLE_REFUSE_MULTICAST;
    if (mtu <= 0 || length > (size_t)mtu + BRINDLE_CAPTURE_ETHERNET_HEADER)
        return BRINDLE_REFUSE_TOO_LARGE;
    return BRINDLE_INJECT_OK;
}

/* The port a refused-for-its-port frame used that is not allowed: the
 * destination's when that one is outside the set, else the source's. The
 * frame passed the checks before the port rule. */
static inline uint16_t brindle_refused_port(const unsigned char *frame,
                                            const struct brindle_port_ranges *ports) {
    const uint16_t destination = brindle_capture_be16(frame + 36);
    return brindle_port_allowed(ports, destination) ? brindle_capture_be16(frame + 34)
                                                    : destination;
}

/* A hardware address as one number, for sorted tables. */
static inline uint64_t brindle_mac_key(const unsigned char *mac) {
    return ((uint64_t)mac[0] << 40) | ((uint64_t)mac[1] << 32) | ((uint64_t)mac[2] << 24) |
           ((uint64_t)mac[3] << 16) | ((uint64_t)mac[4] << 8) | (uint64_t)mac[5];
}

/* Whether key is in the ascending table. */
static inline int brindle_mac_listed(const uint64_t *sorted, size_t count, uint64_t key) {
    size_t low = 0;
    size_t high = count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (sorted[middle] == key)
            return 1;
        if (sorted[middle] < key)
            low = middle + 1;
        else
            high = middle;
    }
    return 0;
}

static inline int brindle_mac_compare(const void *a, const void *b) {
    const uint64_t left = *(const uint64_t *)a;
    const uint64_t right = *(const uint64_t *)b;
    return left < right ? -1 : left > right ? 1 : 0;
}

/* Sorts a table of keys ascending. */
static inline void brindle_mac_sort(uint64_t *keys, size_t count) {
    if (count > 1)
        qsort(keys, count, sizeof *keys, brindle_mac_compare);
}

/* What may be put on the wire by the helper: a frame of the right shape whose
 * source is neither one of the LAN's own machines (the device itself, or any
 * address in the device's neighbour table: the router is always there) and,
 * when unicast, goes to a console seen on this LAN. lanMachines and consoles
 * are ascending tables of brindle_mac_key values. */
static inline enum brindle_inject_verdict brindle_inject_check(
    const unsigned char *frame, size_t length, int mtu, const struct brindle_port_ranges *ports,
    const uint64_t *lanMachines, size_t lanMachineCount, const uint64_t *consoles,
    size_t consoleCount) {
    const enum brindle_inject_verdict shape = brindle_inject_shape(frame, length, mtu, ports);
    if (shape != BRINDLE_INJECT_OK)
        return shape;
    if (brindle_mac_listed(lanMachines, lanMachineCount, brindle_mac_key(frame + 6)))
        return BRINDLE_REFUSE_LAN_SOURCE;
    if (!brindle_mac_is_broadcast(frame) &&
        !brindle_mac_listed(consoles, consoleCount, brindle_mac_key(frame)))
        return BRINDLE_REFUSE_UNKNOWN_DESTINATION;
    return BRINDLE_INJECT_OK;
}

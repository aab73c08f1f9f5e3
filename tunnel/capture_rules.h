#pragma once

/* The frame rules the capture helper enforces, in C so that the helper (which
 * links nothing but libc, libpcap and libcap) and the engine share one copy.
 * Every function is pure over the bytes it is given. */

#include <stddef.h>
#include <stdint.h>

/* Bytes up to and including the IPv4 destination address. */
#define BRINDLE_CAPTURE_MIN_FRAME 34u
#define BRINDLE_CAPTURE_ETHERNET_HEADER 14u

static inline uint32_t brindle_capture_be32(const unsigned char *bytes) {
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) |
           (uint32_t)bytes[3];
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

/* What may be put on the wire: what may be delivered, no larger than the
 * device's MTU allows. */
static inline int brindle_capture_may_inject(const unsigned char *frame, size_t length, int mtu) {
    return mtu > 0 && length <= (size_t)mtu + BRINDLE_CAPTURE_ETHERNET_HEADER &&
           brindle_capture_may_deliver(frame, length);
}

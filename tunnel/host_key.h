#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tunnel/socket_address.h"

namespace brindle {

// What makes two addresses the same peer: family and IP address bytes, no
// port (an IPv4 address fills the first four bytes).
struct HostKey {
    uint16_t family = 0;
    std::array<uint8_t, 16> ip{};

    static HostKey of(const SocketAddress &address);

    friend bool operator==(const HostKey &a, const HostKey &b) {
        return a.family == b.family && a.ip == b.ip;
    }
    friend bool operator!=(const HostKey &a, const HostKey &b) { return !(a == b); }
};

// Hashes with a secret drawn once per process, so that a stranger who picks
// source addresses cannot pile them into one bucket of a table.
struct HostKeyHash {
    size_t operator()(const HostKey &key) const;
};

}  // namespace brindle

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/net/socket_address.h"

namespace brindle {

// Which host an address names, as a value to index by: family and IP
// address bytes, no port (an IPv4 address fills the first four bytes). Two
// addresses have the same identity exactly when sameHost says so.
struct AddressIdentity {
    uint16_t family = 0;
    std::array<uint8_t, 16> ip{};

    static AddressIdentity of(const SocketAddress &address);

    friend bool operator==(const AddressIdentity &a, const AddressIdentity &b) {
        return a.family == b.family && a.ip == b.ip;
    }
    friend bool operator!=(const AddressIdentity &a, const AddressIdentity &b) { return !(a == b); }
};

// Hashes with a secret drawn once per process, so that a stranger who picks
// source addresses cannot pile them into one bucket of a table.
struct AddressIdentityHash {
    size_t operator()(const AddressIdentity &identity) const;
};

}  // namespace brindle

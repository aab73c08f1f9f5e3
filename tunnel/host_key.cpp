/*
 * Reduces a socket address to its family and IP bytes and hashes that key with a secret of two
 * 64-bit words drawn once per process. The hash mixes the two halves of the address in two rounds.
 */
#include "tunnel/host_key.h"

#include <cstring>
#include <random>

#include <netinet/in.h>

namespace brindle {

namespace {

struct HashSecret {
    uint64_t k0;
    uint64_t k1;
};

const HashSecret &hashSecret() {
    static const HashSecret secret = [] {
        std::random_device device;
        // Each draw joins two device results, the first shifted into the high 32 bits.
        auto draw = [&device] { return (uint64_t{device()} << 32) | device(); };
        return HashSecret{draw(), draw()};
    }();
    return secret;
}

uint64_t mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    value ^= value >> 33;
    return value;
}

}  // namespace

HostKey HostKey::of(const SocketAddress &address) {
    HostKey key;
    // Any other family leaves ip all zero, so all its addresses share one key.
    key.family = static_cast<uint16_t>(address.family());
    if (address.family() == AF_INET) {
        std::memcpy(key.ip.data(), address.bytes() + offsetof(sockaddr_in, sin_addr), 4);
    } else if (address.family() == AF_INET6) {
        std::memcpy(key.ip.data(), address.bytes() + offsetof(sockaddr_in6, sin6_addr), 16);
    }
    return key;
}

size_t HostKeyHash::operator()(const HostKey &key) const {
    const HashSecret &secret = hashSecret();
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, key.ip.data(), 8);
    std::memcpy(&low, key.ip.data() + 8, 8);
    const uint64_t first = mix(high ^ secret.k0);
    // The family goes into the top 16 bits, so equal bytes in different families hash apart.
    return static_cast<size_t>(mix(first ^ low ^ secret.k1 ^ (uint64_t{key.family} << 48)));
}

}  // namespace brindle

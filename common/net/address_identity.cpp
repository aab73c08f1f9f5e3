/*
 * Reduces a socket address to its family and IP bytes, ignoring the port, and hashes that pair
 * with a secret drawn once per process. `of` copies the 4 or 16 address bytes out of the storage
 * by their offset. The hash reads the 16 bytes as two 64-bit halves and mixes each half with one
 * half of the secret.
 */
#include "common/net/address_identity.h"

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
    // Drawn on first use and kept for the process. Each 64-bit key joins two device draws, one
    // shifted into the upper half.
    static const HashSecret secret = [] {
        std::random_device device;
        auto draw = [&device] { return (uint64_t{device()} << 32) | device(); };
        return HashSecret{draw(), draw()};
    }();
    return secret;
}

// Spreads the bits of value across the whole word with xor-shifts and multiplications.
uint64_t mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    value ^= value >> 33;
    return value;
}

}  // namespace

AddressIdentity AddressIdentity::of(const SocketAddress &address) {
    AddressIdentity identity;
    identity.family = static_cast<uint16_t>(address.family());
    // Any other family keeps an all-zero ip, so every such address of one family has the same
    // identity.
    if (address.family() == AF_INET) {
        std::memcpy(identity.ip.data(), address.bytes() + offsetof(sockaddr_in, sin_addr), 4);
    } else if (address.family() == AF_INET6) {
        std::memcpy(identity.ip.data(), address.bytes() + offsetof(sockaddr_in6, sin6_addr), 16);
    }
    return identity;
}

size_t AddressIdentityHash::operator()(const AddressIdentity &identity) const {
    const HashSecret &secret = hashSecret();
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, identity.ip.data(), 8);
    std::memcpy(&low, identity.ip.data() + 8, 8);
    const uint64_t first = mix(high ^ secret.k0);
    // The family is xored in as well, so the same sixteen bytes under two families hash apart.
    return static_cast<size_t>(mix(first ^ low ^ secret.k1 ^ (uint64_t{identity.family} << 48)));
}

}  // namespace brindle

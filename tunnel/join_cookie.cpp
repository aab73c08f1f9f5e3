/*
 * Makes join challenges that need no state per source. The host nonce is a keyed BLAKE2b hash of
 * the source address and port, a ten-second time bucket and the client's nonce, under a secret
 * held only by this object. issue and valid compute the same value, so nothing is stored.
 * AcceptedInitiations separately keeps a bounded list of accepted initiation MACs, so that a
 * repeat within the lifetime can be detected.
 */
#include "tunnel/join_cookie.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>
#include <sodium.h>

namespace brindle::secure {
namespace {

int64_t bucketOf(TimePoint now) {
    // Whole seconds since the clock's epoch divided by 10, so 125 s falls in bucket 12.
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() /
           JoinCookies::kBucket.count();
}

}  // namespace

JoinCookies::JoinCookies() {
    // The secret lives only in this object, so cookies from another JoinCookies never match, and
    // the destructor zeroes it.
    randombytes_buf(secret_.data(), secret_.size());
}

JoinCookies::~JoinCookies() {
    sodium_memzero(secret_.data(), secret_.size());
}

Nonce JoinCookies::cookie(const SocketAddress &source, const Nonce &clientNonce,
                          int64_t bucket) const {
    // IPv4 and its mapped form are one source, as everywhere else.
    const SocketAddress mapped = source.mappedToIpv6();
    // Layout: 16 address bytes (left zero when the mapped address is not IPv6), 2 port bytes high
    // first, 8 bucket bytes low first, then the client nonce at offset 26.
    uint8_t input[16 + 2 + 8 + kNonceSize] = {};
    if (mapped.family() == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(mapped.data());
        std::memcpy(input, v6->sin6_addr.s6_addr, 16);
    }
    const uint16_t port = source.port();
    input[16] = static_cast<uint8_t>(port >> 8);
    input[17] = static_cast<uint8_t>(port);
    for (int i = 0; i < 8; ++i)
        input[18 + i] = static_cast<uint8_t>(static_cast<uint64_t>(bucket) >> (8 * i));
    std::memcpy(input + 26, clientNonce.data(), kNonceSize);
    Nonce out{};
    crypto_generichash(out.data(), out.size(), input, sizeof input, secret_.data(), secret_.size());
    return out;
}

Challenge JoinCookies::issue(const SocketAddress &source, const Nonce &clientNonce,
                             const Salt &salt, TimePoint now) const {
    return Challenge{clientNonce, cookie(source, clientNonce, bucketOf(now)), salt};
}

bool JoinCookies::valid(const SocketAddress &source, const Nonce &clientNonce,
                        const Nonce &hostNonce, TimePoint now) const {
    const int64_t bucket = bucketOf(now);
    bool match = false;
    // Both buckets are always hashed and compared, with no early exit. At 125 s, cookies from
    // bucket 12 or 11, that is issued from 110 s on, are accepted.
    for (int64_t b : {bucket, bucket - 1}) {
        const Nonce expected = cookie(source, clientNonce, b);
        match |= sodium_memcmp(expected.data(), hostNonce.data(), kNonceSize) == 0;
    }
    return match;
}

bool AcceptedInitiations::seen(const Mac &initiation, TimePoint now) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry &e) {
        // Expired entries are ignored here even before add prunes them.
        return now - e.accepted < kLifetime &&
               sodium_memcmp(e.mac.data(), initiation.data(), kMacSize) == 0;
    });
}

void AcceptedInitiations::add(const Mac &initiation, TimePoint now) {
    // Expired entries go first. If 256 remain, the front one, the oldest since entries are
    // appended in call order, is dropped before the new one is pushed.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [now](const Entry &e) { return now - e.accepted >= kLifetime; }),
                   entries_.end());
    if (entries_.size() >= kCapacity)
        entries_.erase(entries_.begin());
    entries_.push_back(Entry{initiation, now});
}

}  // namespace brindle::secure

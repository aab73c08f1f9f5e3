#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

#include "common/clock.h"
#include "common/net/socket_address.h"
#include "tunnel/secure_wire.h"

namespace brindle::secure {

// The host's challenges without any state per source: the host nonce it
// sends is a keyed MAC over the source's address and port, the client's
// nonce and a coarse time bucket, and an initiation is checked by computing
// it again. A flood of hellos from any number of sources costs a MAC each
// and no memory, and cannot push a real client's challenge out of anything.
class JoinCookies {
public:
    static constexpr std::chrono::seconds kBucket{10};

    JoinCookies();
    ~JoinCookies();
    JoinCookies(const JoinCookies &) = delete;
    JoinCookies &operator=(const JoinCookies &) = delete;

    // The challenge for a hello from source: the same for every hello with
    // this client nonce within one bucket.
    Challenge issue(const SocketAddress &source, const Nonce &clientNonce, const Salt &salt,
                    TimePoint now) const;
    // Whether hostNonce is a cookie this host gave source for clientNonce in
    // this bucket or the one before, so a cookie lives 10 to 20 s.
    bool valid(const SocketAddress &source, const Nonce &clientNonce, const Nonce &hostNonce,
               TimePoint now) const;

private:
    Nonce cookie(const SocketAddress &source, const Nonce &clientNonce, int64_t bucket) const;

    std::array<uint8_t, 32> secret_{};
};

// Initiations already accepted while their cookie still lives, so a
// recorded one replayed from its forged source cannot replace the session
// it made. Only proofs of the password get in, so a stranger cannot fill it.
class AcceptedInitiations {
public:
    static constexpr size_t kCapacity = 256;
    static constexpr std::chrono::seconds kLifetime = 2 * JoinCookies::kBucket;

    bool seen(const Mac &initiation, TimePoint now) const;
    void add(const Mac &initiation, TimePoint now);

private:
    struct Entry {
        Mac mac;
        TimePoint accepted;
    };
    std::vector<Entry> entries_;
};

}  // namespace brindle::secure

#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tunnel/clock.h"
#include "tunnel/secure_wire.h"
#include "tunnel/socket_address.h"

namespace brindle::secure {

// The host's outstanding challenges, one per source address and port,
// bounded: a stranger can fill it with hellos but never grow it, and every
// entry dies after kLifetime or when its initiation arrives, so each
// challenge is answered at most once.
class ChallengePool {
public:
    static constexpr size_t kCapacity = 256;
    static constexpr std::chrono::seconds kLifetime{10};

    // The challenge for this source: the outstanding one when the hello
    // repeats its client nonce, else a fresh one that replaces the source's
    // earlier challenge or, when full, the oldest.
    Challenge issue(const SocketAddress &source, const Nonce &clientNonce, const Salt &salt,
                    TimePoint now);
    // Removes and gives the live challenge this source was sent with these
    // nonces; nothing when there is none.
    std::optional<Challenge> take(const SocketAddress &source, const Nonce &clientNonce,
                                  const Nonce &hostNonce, TimePoint now);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        SocketAddress source;
        Challenge challenge;
        TimePoint issued;
    };
    std::vector<Entry> entries_;
};

// Failed proofs per source address (ports ignored): past kMaxFailures
// within kWindow the source's hellos go unanswered for kWindow. Bounded;
// when full, the entry with the oldest window gives way.
class ProofLimiter {
public:
    static constexpr size_t kCapacity = 1024;
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};

    bool blocked(const SocketAddress &source, TimePoint now) const;
    void failed(const SocketAddress &source, TimePoint now);

private:
    struct Entry {
        SocketAddress source;
        int failures;
        TimePoint windowStart;
    };
    std::vector<Entry> entries_;
};

}  // namespace brindle::secure

#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "common/clock.h"
#include "common/net/socket_address.h"

namespace brindle::secure {

// Failed proofs per source: an IPv4 address (IPv4-mapped ones unwrapped) or
// an IPv6 /64, the least one subscriber is handed, so that the addresses of
// one /64 guess as one. Past kMaxFailures within kWindow the source's
// hellos and initiations go unanswered for kPenalty.
//
// Bounded, and a source under penalty keeps its entry until the penalty
// ends whatever else arrives: when the table is full of them, sources it
// does not know are refused instead, which only someone holding that many
// real prefixes and spending five wrong proofs on each can bring about.
class ProofLimiter {
public:
    static constexpr size_t kCapacity = 1024;
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kPenalty{60};

    using Prefix = std::array<uint8_t, 9>;  // a family tag and up to 8 bytes

    static Prefix prefixOf(const SocketAddress &source);

    // Whether the source is to be ignored now.
    bool blocked(const SocketAddress &source, TimePoint now) const;
    void failed(const SocketAddress &source, TimePoint now);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        int failures = 0;
        TimePoint windowStart{};
        TimePoint penaltyEnd{};
    };
    struct PrefixHash {
        size_t operator()(const Prefix &prefix) const;
    };

    bool penalised(const Entry &entry, TimePoint now) const { return now < entry.penaltyEnd; }
    // Makes room for one more entry; false when every entry is penalised.
    bool makeRoom(TimePoint now);

    // Once every entry is penalised: when the first penalty ends. Found by
    // a scan when a penalty begins, so a hello never scans.
    void noteWhetherFull(TimePoint now);

    std::unordered_map<Prefix, Entry, PrefixHash> entries_;
    TimePoint fullUntil_{};
};

}  // namespace brindle::secure

/*
 * Counts failed proofs per address prefix in a table capped at kCapacity. failed opens or resets a
 * fixed window per entry and starts a penalty at the fifth failure within it. blocked checks the
 * source's own entry and, for an unknown source, falls back to fullUntil_, which noteWhetherFull
 * sets when every entry is penalised. makeRoom frees space for a newcomer without ever dropping a
 * penalised entry.
 */
#include "tunnel/proof_limiter.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

namespace brindle::secure {

ProofLimiter::Prefix ProofLimiter::prefixOf(const SocketAddress &source) {
    Prefix prefix{};
    if (source.family() == AF_INET) {
        prefix[0] = 4;
        std::memcpy(prefix.data() + 1,
                    &reinterpret_cast<const sockaddr_in *>(source.data())->sin_addr, 4);
    } else if (source.family() == AF_INET6) {
        const uint8_t *bytes =
            reinterpret_cast<const sockaddr_in6 *>(source.data())->sin6_addr.s6_addr;
        if (source.isIpv4Mapped()) {
            prefix[0] = 4;
            std::memcpy(prefix.data() + 1, bytes + 12, 4);
        } else {
            prefix[0] = 6;
            // Only the first 8 bytes are kept: 2001:db8:1:2::5 and 2001:db8:1:2::9 share one
            // entry.
            std::memcpy(prefix.data() + 1, bytes, 8);
        }
    }
    return prefix;
}

size_t ProofLimiter::PrefixHash::operator()(const Prefix &prefix) const {
    // FNV-1a: the table is bounded, so a crafted collision costs at most a
    // longer bucket of at most kCapacity entries.
    uint64_t hash = 14695981039346656037ULL;
    for (uint8_t byte : prefix) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return static_cast<size_t>(hash);
}

bool ProofLimiter::blocked(const SocketAddress &source, TimePoint now) const {
    const auto found = entries_.find(prefixOf(source));
    if (found != entries_.end())
        return penalised(found->second, now);
    // A full table of penalised sources leaves no room to count a newcomer.
    return entries_.size() >= kCapacity && now < fullUntil_;
}

bool ProofLimiter::makeRoom(TimePoint now) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry &entry = it->second;
        if (penalised(entry, now)) {
            ++it;
        } else if (now - entry.windowStart >= kWindow) {
            it = entries_.erase(it);
        } else {
            if (oldest == entries_.end() || entry.windowStart < oldest->second.windowStart)
                oldest = it;
            ++it;
        }
    }
    if (entries_.size() < kCapacity)
        return true;
    if (oldest == entries_.end())
        return false;
    entries_.erase(oldest);
    return true;
}

void ProofLimiter::failed(const SocketAddress &source, TimePoint now) {
    const Prefix prefix = prefixOf(source);
    auto found = entries_.find(prefix);
    if (found == entries_.end()) {
        if (entries_.size() >= kCapacity && !makeRoom(now))
            return;
        found = entries_.emplace(prefix, Entry{0, now, {}}).first;
    }
    Entry &entry = found->second;
    // Example: failures at 0, 10, 20, 30 and 40 s reach 5 in one window and penalise until 100 s;
    // a failure at 61 s after one at 0 s instead starts a new window with a count of one.
    if (now - entry.windowStart >= kWindow) {
        entry.failures = 0;
        entry.windowStart = now;
    }
    if (++entry.failures >= kMaxFailures) {
        // The penalty runs from the failure that reached the limit.
        entry.penaltyEnd = now + kPenalty;
        entry.failures = 0;
        entry.windowStart = now;
        noteWhetherFull(now);
    }
}

void ProofLimiter::noteWhetherFull(TimePoint now) {
    if (entries_.size() < kCapacity)
        return;
    TimePoint first = TimePoint::max();
    for (const auto &entry : entries_) {
        // One unpenalised entry means a newcomer can still get room, so fullUntil_ is left as it
        // was.
        if (!penalised(entry.second, now))
            return;
        first = std::min(first, entry.second.penaltyEnd);
    }
    fullUntil_ = first;
}

}  // namespace brindle::secure

/*
 * Keeps the host's bounded handshake state: pending challenges keyed by source address and port,
 * and counts of failed proofs per host. issue first drops expired challenges. It then reuses,
 * replaces or evicts to make room, and records a challenge with a fresh host nonce. take later
 * removes that challenge only when both nonces match and it is still live. ProofLimiter is fed by
 * failed() after a bad proof and asked through blocked() before answering a hello.
 */
#include "tunnel/challenge_pool.h"

#include <algorithm>

#include <sodium.h>

#include "tunnel/secure_handshake.h"

namespace brindle::secure {

Challenge ChallengePool::issue(const SocketAddress &source, const Nonce &clientNonce,
                               const Salt &salt, TimePoint now) {
    // Expired entries are purged first, so they neither count against kCapacity nor get handed
    // back as a repeat.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [now](const Entry &e) { return now - e.issued >= kLifetime; }),
                   entries_.end());
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&source](const Entry &e) { return e.source == source; });
    if (same != entries_.end()) {
        // A repeated hello (the challenge was lost, or is on its way) gets
        // the same challenge, so the client's initiation stays valid.
        if (same->challenge.clientNonce == clientNonce)
            return same->challenge;
        // A hello with a new client nonce voids the source's earlier challenge, so an initiation
        // built on the old one no longer matches in take.
        entries_.erase(same);
    }
    // After the purge every entry is younger than kLifetime; when 256 are still live, the one
    // issued earliest gives way.
    if (entries_.size() >= kCapacity)
        entries_.erase(
            std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry &a, const Entry &b) { return a.issued < b.issued; }));
    Entry entry{source, Challenge{clientNonce, randomNonce(), salt}, now};
    entries_.push_back(entry);
    return entry.challenge;
}

std::optional<Challenge> ChallengePool::take(const SocketAddress &source, const Nonce &clientNonce,
                                             const Nonce &hostNonce, TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->source != source)
            continue;
        // Only the source's first entry is checked, and issue keeps at most one per source. An
        // expired or mismatched entry is left in place for the next purge, and sodium_memcmp
        // compares the nonces in constant time.
        if (now - it->issued >= kLifetime ||
            sodium_memcmp(it->challenge.clientNonce.data(), clientNonce.data(), kNonceSize) != 0 ||
            sodium_memcmp(it->challenge.hostNonce.data(), hostNonce.data(), kNonceSize) != 0)
            return std::nullopt;
        const Challenge challenge = it->challenge;
        // Erasing on success makes a second initiation with the same nonces find nothing.
        entries_.erase(it);
        return challenge;
    }
    return std::nullopt;
}

bool ProofLimiter::blocked(const SocketAddress &source, TimePoint now) const {
    for (const Entry &e : entries_) {
        if (sameHost(e.source, source))
            return e.failures >= kMaxFailures && now - e.windowStart < kWindow;
    }
    return false;
}

void ProofLimiter::failed(const SocketAddress &source, TimePoint now) {
    for (Entry &e : entries_) {
        if (!sameHost(e.source, source))
            continue;
        // The block runs from the failure that reached the limit.
        if (now - e.windowStart >= kWindow) {
            e.failures = 0;
            e.windowStart = now;
        }
        // The fifth failure moves the window start to now. With failures at 0s through 50s, the
        // fifth at 50s blocks the host until 110s; later failures raise the count without moving
        // the start.
        if (++e.failures == kMaxFailures)
            e.windowStart = now;
        return;
    }
    // When the table is full, the entry whose window began earliest is evicted to make room for
    // the new host.
    if (entries_.size() >= kCapacity)
        entries_.erase(std::min_element(
            entries_.begin(), entries_.end(),
            [](const Entry &a, const Entry &b) { return a.windowStart < b.windowStart; }));
    entries_.push_back(Entry{source, 1, now});
}

}  // namespace brindle::secure

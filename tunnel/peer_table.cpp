/*
 * Keeps peers in a vector, with index_ mapping each address identity to its position and unproven_
 * holding the ones not yet proven. Erasing from the vector shifts every later peer down, so each
 * removal drops the identity from both and then rewrites positions from the first changed slot on.
 */
#include "tunnel/peer_table.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace brindle {

int PeerTable::find(const SocketAddress &address) const {
    const auto found = index_.find(AddressIdentity::of(address));
    return found == index_.end() ? -1 : static_cast<int>(found->second);
}

Peer &PeerTable::append(const SocketAddress &address, const Clock *clock) {
    peers_.emplace_back(address, clock);
    index_[AddressIdentity::of(address)] = peers_.size() - 1;
    return peers_.back();
}

void PeerTable::rebuildIndexFrom(size_t first) {
    for (size_t i = first; i < peers_.size(); ++i)
        index_[AddressIdentity::of(peers_[i].address())] = i;
}

void PeerTable::remove(size_t index) {
    if (index >= peers_.size())
        return;
    const AddressIdentity identity = AddressIdentity::of(peers_[index].address());
    index_.erase(identity);
    unproven_.remove(identity);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(index));
    // Removing peer 2 of 5 moves peers 3 and 4 to positions 2 and 3; rebuildIndexFrom(2) rewrites
    // just those.
    rebuildIndexFrom(index);
}

void PeerTable::removeMarked(const std::vector<bool> &doomed, size_t first) {
    size_t kept = first;
    for (size_t i = first; i < peers_.size(); ++i) {
        // doomed needs a flag for every peer from first on. With peers 1 and 3 doomed among 0 to
        // 4, peer 2 moves to 1 and peer 4 to 2, leaving three.
        if (doomed[i]) {
            const AddressIdentity identity = AddressIdentity::of(peers_[i].address());
            index_.erase(identity);
            unproven_.remove(identity);
            continue;
        }
        if (kept != i)
            peers_[kept] = std::move(peers_[i]);
        ++kept;
    }
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(kept), peers_.end());
    rebuildIndexFrom(first);
}

size_t PeerTable::evictUnproven(size_t count) {
    std::vector<bool> doomed(peers_.size(), false);
    size_t first = peers_.size();
    size_t evicted = 0;
    for (; evicted < count; ++evicted) {
        const std::optional<AddressIdentity> oldest = unproven_.oldest();
        if (!oldest)
            break;
        // Every unproven identity must also be in index_, or at throws.
        const size_t index = index_.at(*oldest);
        unproven_.remove(*oldest);
        doomed[index] = true;
        // first keeps the lowest doomed index, so the sweep and reindex skip the peers before it;
        // when nothing was evicted it stays at size and nothing is removed.
        first = std::min(first, index);
    }
    if (first < peers_.size())
        removeMarked(doomed, first);
    return evicted;
}

void PeerTable::clear() {
    peers_.clear();
    index_.clear();
    unproven_.clear();
}

}  // namespace brindle

#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/net/address_identity.h"
#include "common/net/socket_address.h"
#include "tunnel/admission_pool.h"
#include "tunnel/peer.h"

namespace brindle {

// The Tunnel's peers in order of arrival (a client's only peer, index 0, is
// its host), with what finding and admitting them needs: an index by
// address, so that a datagram finds its sender in constant time however many
// peers there are, and the pool of peers welcomed but not yet proven.
class PeerTable {
public:
    const std::vector<Peer> &entries() const { return peers_; }
    size_t size() const { return peers_.size(); }
    bool empty() const { return peers_.empty(); }
    Peer &operator[](size_t index) { return peers_[index]; }
    const Peer &operator[](size_t index) const { return peers_[index]; }
    Peer &front() { return peers_.front(); }
    const Peer &front() const { return peers_.front(); }
    Peer &back() { return peers_.back(); }
    std::vector<Peer>::iterator begin() { return peers_.begin(); }
    std::vector<Peer>::iterator end() { return peers_.end(); }
    std::vector<Peer>::const_iterator begin() const { return peers_.begin(); }
    std::vector<Peer>::const_iterator end() const { return peers_.end(); }

    // Index of the peer with the same family and IP address, or -1.
    int find(const SocketAddress &address) const;
    // A new peer at the end; the caller knows the address is not there yet.
    Peer &append(const SocketAddress &address, const Clock *clock);
    // An index out of range does nothing.
    void remove(size_t index);
    // Removes the peers marked in doomed (one flag per peer, none before
    // first) in one sweep.
    void removeMarked(const std::vector<bool> &doomed, size_t first);
    void clear();

    // Admission: a welcomed peer stays unproven until it answers a ping.
    void markUnproven(const SocketAddress &address) { unproven_.add(AddressIdentity::of(address)); }
    void markProven(const SocketAddress &address) {
        unproven_.remove(AddressIdentity::of(address));
    }
    size_t unprovenCount() const { return unproven_.size(); }
    bool unprovenFull() const { return unproven_.full(); }
    // Removes up to count of the oldest unproven peers; gives how many went.
    size_t evictUnproven(size_t count);

private:
    void rebuildIndexFrom(size_t first);

    std::vector<Peer> peers_;
    // Where each peer sits in peers_.
    std::unordered_map<AddressIdentity, size_t, AddressIdentityHash> index_;
    AdmissionPool unproven_;
};

}  // namespace brindle

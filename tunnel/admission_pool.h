#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>

#include "common/net/address_identity.h"

namespace brindle {

// Peers that have been welcomed but never answered a ping: anyone can forge
// a hello from any address, and only a real client answers. Room for the
// unproven is bounded; when it runs out the oldest gives way, so a flood of
// forged hellos displaces only other forgeries and a real client still has
// a round trip's time to prove itself. At 10,000 forged hellos a second this
// many entries last about 100 ms.
constexpr size_t kUnprovenPeerLimit = 1024;
// A full pool makes room for this many newcomers at once: taking peers out
// of the ordered table moves the ones behind them, and doing that once per
// batch instead of once per forged hello keeps a flood cheap.
constexpr size_t kUnprovenEvictionBatch = kUnprovenPeerLimit / 4;

// The unproven peers of a host, oldest first. All operations take constant
// time.
class AdmissionPool {
public:
    bool contains(const AddressIdentity &key) const { return where_.count(key) != 0; }
    size_t size() const { return where_.size(); }
    bool full() const { return size() >= kUnprovenPeerLimit; }
    void add(const AddressIdentity &key);
    // Nothing happens for a key that is not in the pool.
    void remove(const AddressIdentity &key);
    std::optional<AddressIdentity> oldest() const;
    void clear();

private:
    std::list<AddressIdentity> order_;
    std::unordered_map<AddressIdentity, std::list<AddressIdentity>::iterator, AddressIdentityHash>
        where_;
};

}  // namespace brindle

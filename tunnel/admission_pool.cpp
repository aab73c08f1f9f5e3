/*
 * Keeps unproven peers in arrival order in a list, with a hash map from each key to its list node.
 * Lookup, removal anywhere and taking the oldest all stay constant time, and both containers
 * always hold the same keys.
 */
#include "tunnel/admission_pool.h"

namespace brindle {

void AdmissionPool::add(const AddressIdentity &key) {
    if (contains(key))
        return;
    order_.push_back(key);
    // prev(end) is the node just pushed. A list node stays valid while other nodes are erased.
    where_.emplace(key, std::prev(order_.end()));
}

void AdmissionPool::remove(const AddressIdentity &key) {
    const auto found = where_.find(key);
    if (found == where_.end())
        return;
    order_.erase(found->second);
    where_.erase(found);
}

std::optional<AddressIdentity> AdmissionPool::oldest() const {
    if (order_.empty())
        return std::nullopt;
    return order_.front();
}

void AdmissionPool::clear() {
    order_.clear();
    where_.clear();
}

}  // namespace brindle

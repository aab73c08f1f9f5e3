#include "app/core/kick_list.h"

namespace brindle {

bool KickList::add(const SocketAddress &address) {
    if (contains(address))
        return false;
    entries_.push_back({address, clock_->now()});
    return true;
}

bool KickList::contains(const SocketAddress &address) {
    const TimePoint now = clock_->now();
    // Newest first: a match ends the walk and leaves older expired entries
    // for a later call.
    for (size_t i = entries_.size(); i-- > 0;) {
        if (now - entries_[i].stamp > kKickListLifetime) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (sameHost(entries_[i].address, address))
            return true;
    }
    return false;
}

}  // namespace brindle

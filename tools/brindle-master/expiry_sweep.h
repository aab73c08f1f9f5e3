#pragma once

#include <string>
#include <vector>

// One sweep over a table of named records keyed by folded name: the lease
// store and the channel registry both drop what is no longer live this way.
// erase gets an iterator that is already behind the sweep, so a store may
// keep its own counts as it removes the record. Gives the removed names in
// key order.
template <typename Map, typename IsLive, typename Erase>
std::vector<std::string> sweepExpired(Map &records, IsLive isLive, Erase erase) {
    std::vector<std::string> removed;
    for (auto it = records.begin(); it != records.end();) {
        if (isLive(it->second)) {
            ++it;
            continue;
        }
        removed.push_back(it->second.name);
        erase(it++);
    }
    return removed;
}

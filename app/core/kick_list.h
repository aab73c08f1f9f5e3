#pragma once

#include <chrono>
#include <vector>

#include "common/clock.h"
#include "common/net/socket_address.h"

namespace brindle {

// How long a kicked address stays out. An entry exactly this old still counts.
constexpr std::chrono::milliseconds kKickListLifetime{300000};

// Addresses the host kicked by hand recently. Only the IP address counts, so
// a kicked client cannot come back from another port of the same machine.
// Survives runs: a kick holds across Stop and Host again.
class KickList {
public:
    // clock must outlive the list.
    explicit KickList(const Clock &clock) : clock_(&clock) {}

    // Adds the address unless it is kicked already; true when added.
    bool add(const SocketAddress &address);
    // Whether the address (family and IP, never the port) was kicked within
    // the lifetime. Drops the expired entries it passes on its way.
    bool contains(const SocketAddress &address);

    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        SocketAddress address;
        TimePoint stamp;
    };

    const Clock *clock_;
    std::vector<Entry> entries_;
};

}  // namespace brindle

#pragma once

// Where lease changes go before anyone hears of them. The service calls it
// and answers "ok" only when it says the change is kept.

#include <string>
#include <utility>
#include <vector>

#include "instant.h"
#include "lease_store.h"

namespace brindle::server {

class LeaseJournal {
public:
    virtual ~LeaseJournal() = default;

    // Adds or replaces the lease; true once it is on disk.
    [[nodiscard]] virtual bool put(const Lease &lease) = 0;
    // Removes the leases of these names (as leased, compared folded).
    [[nodiscard]] virtual bool remove(const std::vector<std::string> &names) = 0;
    // Records later last uses. Losing these shortens a lease by at most the
    // time between two calls, so they may be written less strictly.
    [[nodiscard]] virtual bool touch(const std::vector<std::pair<std::string, WallTime>> &uses) = 0;
};

}  // namespace brindle::server

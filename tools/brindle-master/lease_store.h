#pragma once

// Who owns which channel name: the code that leased it first, until the
// lease runs out without being used.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "instant.h"
#include "token_bucket.h"

namespace brindle::server {

struct Lease {
    std::string name;  // as first leased
    std::string code;
    WallTime lastUsed;
    // Kept in memory only. The source (sourceKey) that last proved the code,
    // spared the guessing limits so that an attack never locks the owner out.
    std::string trustedSource;
    // Wrong codes presented for this channel by anyone else.
    TokenBucket failures;
};

enum class LeaseOutcome { Granted, Renewed, Taken, Full };
enum class VerifyOutcome { Match, Taken, NotFound };

class LeaseStore {
public:
    LeaseStore(std::chrono::milliseconds expiry, size_t capacity);

    // Names are compared folded; a lease past its expiry counts as free.
    // Granting a name whose old lease ran out hands it to the new code.
    LeaseOutcome lease(std::string_view name, std::string_view code, WallTime now);
    // A match renews the lease.
    VerifyOutcome verify(std::string_view name, std::string_view code, WallTime now);
    // The live lease of name, or null.
    const Lease *find(std::string_view name, WallTime now) const;
    Lease *findLive(std::string_view name, WallTime now);
    static bool codeMatches(const Lease &lease, std::string_view code);
    static void renew(Lease &lease, WallTime now) { lease.lastUsed = now; }
    // False when there was no such lease.
    bool release(std::string_view name);

    // Removes leases past their expiry and returns their names.
    std::vector<std::string> removeExpired(WallTime now);

    // Adds a lease read back from disk; false when full, expired or already
    // there, so a damaged file cannot bring in more than the cap.
    bool restore(Lease lease, WallTime now);

    const std::map<std::string, Lease> &leases() const { return leases_; }
    size_t capacity() const { return capacity_; }

private:
    bool isLive(const Lease &lease, WallTime now) const;

    std::chrono::milliseconds expiry_;
    size_t capacity_;
    std::map<std::string, Lease> leases_;  // keyed by folded name
};

}  // namespace brindle::server

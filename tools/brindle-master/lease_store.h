#pragma once

// Who owns which channel name: the code that leased it first, until the
// lease runs out. A lease is long-lived only once a host announced the
// channel with its code; until then it lapses soon, so names leased and
// never used come free again. Codes are kept only as salted hashes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "instant.h"
#include "token_bucket.h"

namespace brindle::server {

using CodeSalt = std::array<uint8_t, 16>;
using CodeHash = std::array<uint8_t, 32>;

struct Lease {
    std::string name;  // as first leased
    CodeSalt salt{};
    CodeHash hash{};
    WallTime granted{};
    WallTime lastUsed{};
    // A host announced the channel with the code.
    bool confirmed = false;
    // sourceKey of the address that leased it; empty when not known.
    std::string source;

    // Kept in memory only. The source that last proved the code, spared the
    // guessing limits so that an attack never locks the owner out.
    std::string trustedSource;
    // Wrong codes presented for this channel by anyone else.
    TokenBucket failures;
};

// A fresh, unconfirmed lease of name for code, with a random salt.
Lease makeLease(std::string_view name, std::string_view code, std::string_view source,
                WallTime now);
// The hash a code is kept as.
CodeHash hashCode(std::string_view code, const CodeSalt &salt);

struct LeaseLimits {
    std::chrono::milliseconds expiry;
    std::chrono::milliseconds unconfirmedExpiry;
    size_t capacity;
    size_t perSource;
};

enum class GrantCheck { Ok, SourceFull, Full };

class LeaseStore {
public:
    explicit LeaseStore(LeaseLimits limits);

    // Names are compared folded; a lease past its expiry counts as free.
    Lease *findLive(std::string_view name, WallTime now);
    const Lease *find(std::string_view name, WallTime now) const;
    // In constant time, so timing tells nothing about the code.
    static bool codeMatches(const Lease &lease, std::string_view code);
    static void renew(Lease &lease, WallTime now) { lease.lastUsed = now; }

    // Whether a new lease from source fits; the name is free (findLive
    // gave nothing).
    GrantCheck checkGrant(std::string_view name, const std::string &source) const;
    // When the table is full: the oldest unconfirmed lease of the source
    // holding the most, if that source holds more than sourceHolds; else
    // null. Giving its place to a newcomer keeps a flood of leases that
    // nobody hosts from shutting everyone else out.
    const Lease *evictionCandidate(size_t sourceHolds) const;
    // Adds the lease, replacing a dead one of the same name.
    void grant(Lease lease);
    // False when there was no such lease.
    bool release(std::string_view name);
    // Removes leases past their expiry and returns their names.
    std::vector<std::string> removeExpired(WallTime now);
    // Adds a lease read back from disk; false when full, expired or already
    // there, so a damaged file cannot bring in more than the cap.
    bool restore(Lease lease, WallTime now);

    size_t leasesOf(const std::string &source) const;
    const std::map<std::string, Lease> &leases() const { return leases_; }
    size_t capacity() const { return limits_.capacity; }
    bool isLive(const Lease &lease, WallTime now) const;

private:
    void count(const Lease &lease, int change);
    void erase(std::map<std::string, Lease>::iterator at);

    LeaseLimits limits_;
    std::map<std::string, Lease> leases_;  // keyed by folded name
    std::map<std::string, size_t> perSource_;
};

}  // namespace brindle::server

/*
 * Keeps the in-memory table of channel leases keyed by folded name, with a per-source count beside
 * it so limits are checked without scanning the table. Both insertion paths (grant and restore)
 * call count(+1), and every removal goes through erase, which calls count(-1), so perSource_ stays
 * in step with leases_. Codes are hashed with libsodium's generic hash keyed by each lease's
 * random salt and compared in constant time. isLive judges expiry against the configured limits,
 * and lookups, grant checks and restore all rely on it.
 */
#include "lease_store.h"

#include <cstdlib>

#include <sodium.h>

#include "channel_name.h"
#include "expiry_sweep.h"

namespace brindle::server {

// The salt is the key of crypto_generichash, so one code leased under two names gives two
// unrelated hashes; the output fills all 32 bytes of CodeHash.
CodeHash hashCode(std::string_view code, const CodeSalt &salt) {
    CodeHash hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t *>(code.data()),
                       code.size(), salt.data(), salt.size());
    return hash;
}

Lease makeLease(std::string_view name, std::string_view code, std::string_view source,
                WallTime now) {
    Lease lease;
    lease.name = std::string(name);
    // Each lease gets its own random salt. Both times start at now and confirmed stays false, so
    // the short unconfirmed expiry applies until a host announces with the code.
    randombytes_buf(lease.salt.data(), lease.salt.size());
    lease.hash = hashCode(code, lease.salt);
    lease.granted = now;
    lease.lastUsed = now;
    lease.source = std::string(source);
    return lease;
}

LeaseStore::LeaseStore(LeaseLimits limits) : limits_(limits) {
    // Idempotent; it fails only without a random source, and then no salt
    // could be made at all.
    if (sodium_init() < 0)
        std::abort();
}

// Unconfirmed leases are timed from granted against unconfirmedExpiry, confirmed ones from
// lastUsed against expiry. Example: with an expiry of 30 days, a confirmed lease last used 10 days
// ago is live and one last used 31 days ago is dead.
bool LeaseStore::isLive(const Lease &lease, WallTime now) const {
    // A clock set back leaves the times in the future; the lease stays live.
    if (!lease.confirmed)
        return now < lease.granted || now - lease.granted < limits_.unconfirmedExpiry;
    return now < lease.lastUsed || now - lease.lastUsed < limits_.expiry;
}

// Dead leases stay in the map until removeExpired runs; both lookups report them as absent.
Lease *LeaseStore::findLive(std::string_view name, WallTime now) {
    auto found = leases_.find(foldChannelName(name));
    if (found == leases_.end() || !isLive(found->second, now))
        return nullptr;
    return &found->second;
}

const Lease *LeaseStore::find(std::string_view name, WallTime now) const {
    auto found = leases_.find(foldChannelName(name));
    if (found == leases_.end() || !isLive(found->second, now))
        return nullptr;
    return &found->second;
}

bool LeaseStore::codeMatches(const Lease &lease, std::string_view code) {
    const CodeHash presented = hashCode(code, lease.salt);
    return sodium_memcmp(presented.data(), lease.hash.data(), presented.size()) == 0;
}

// Leases with an empty source are not counted. operator[] creates a missing entry at zero, and an
// entry is erased when it drops to zero, so evictionCandidate only ever scans sources that hold
// leases.
void LeaseStore::count(const Lease &lease, int change) {
    if (lease.source.empty())
        return;
    size_t &held = perSource_[lease.source];
    held = change > 0 ? held + 1 : held - 1;
    if (held == 0)
        perSource_.erase(lease.source);
}

void LeaseStore::erase(std::map<std::string, Lease>::iterator at) {
    count(at->second, -1);
    leases_.erase(at);
}

size_t LeaseStore::leasesOf(const std::string &source) const {
    const auto found = perSource_.find(source);
    return found == perSource_.end() ? 0 : found->second;
}

// The per-source check comes first, so a source at its limit hears SourceFull even when the table
// is also full. A name already in the map (a dead lease) is exempt from the capacity check because
// grant replaces it without growing the table.
GrantCheck LeaseStore::checkGrant(std::string_view name, const std::string &source) const {
    if (!source.empty() && leasesOf(source) >= limits_.perSource)
        return GrantCheck::SourceFull;
    // A dead lease of the same name gives its place to the new one.
    if (leases_.size() >= limits_.capacity && leases_.count(foldChannelName(name)) == 0)
        return GrantCheck::Full;
    return GrantCheck::Ok;
}

// Ties between sources go to the first in map order, since the comparison is strict. Example:
// counts {a: 5, b: 3} with sourceHolds 3 gives a's unconfirmed lease with the earliest granted;
// with sourceHolds 5 it gives null. It is also null when the heaviest source holds only confirmed
// leases.
const Lease *LeaseStore::evictionCandidate(size_t sourceHolds) const {
    const std::string *heaviest = nullptr;
    size_t most = 0;
    for (const auto &entry : perSource_) {
        if (entry.second > most) {
            most = entry.second;
            heaviest = &entry.first;
        }
    }
    if (heaviest == nullptr || most <= sourceHolds)
        return nullptr;
    const Lease *oldest = nullptr;
    for (const auto &entry : leases_) {
        const Lease &lease = entry.second;
        if (!lease.confirmed && lease.source == *heaviest &&
            (oldest == nullptr || lease.granted < oldest->granted))
            oldest = &lease;
    }
    return oldest;
}

void LeaseStore::grant(Lease lease) {
    const std::string key = foldChannelName(lease.name);
    auto found = leases_.find(key);
    // Without this erase, emplace would keep the old entry and silently drop the new lease; going
    // through erase also takes the old lease off its source's count before the new one is counted.
    if (found != leases_.end())
        erase(found);
    count(lease, +1);
    leases_.emplace(key, std::move(lease));
}

bool LeaseStore::release(std::string_view name) {
    auto found = leases_.find(foldChannelName(name));
    if (found == leases_.end())
        return false;
    erase(found);
    return true;
}

std::vector<std::string> LeaseStore::removeExpired(WallTime now) {
    // erase is passed in so every swept lease also leaves its source's count.
    return sweepExpired(
        leases_, [&](const Lease &lease) { return isLive(lease, now); },
        [this](std::map<std::string, Lease>::iterator at) { erase(at); });
}

// Unlike grant, restore never replaces an entry, and the capacity check has no exemption, so at
// most capacity leases are restored and a repeated name is refused.
bool LeaseStore::restore(Lease lease, WallTime now) {
    if (leases_.size() >= limits_.capacity || !isLive(lease, now))
        return false;
    const std::string key = foldChannelName(lease.name);
    if (leases_.count(key) > 0)
        return false;
    count(lease, +1);
    leases_.emplace(key, std::move(lease));
    return true;
}

}  // namespace brindle::server

#include "lease_store.h"

#include "channel_name.h"

namespace brindle::server {

LeaseStore::LeaseStore(std::chrono::milliseconds expiry, size_t capacity)
    : expiry_(expiry), capacity_(capacity)
{
}

bool LeaseStore::isLive(const Lease &lease, WallTime now) const
{
    // A clock set back leaves lastUsed in the future; the lease stays live.
    return now < lease.lastUsed || now - lease.lastUsed < expiry_;
}

LeaseOutcome LeaseStore::lease(std::string_view name, std::string_view code, WallTime now)
{
    const std::string key = foldChannelName(name);
    auto found = leases_.find(key);
    if (found != leases_.end() && isLive(found->second, now)) {
        if (!codeMatches(found->second, code))
            return LeaseOutcome::Taken;
        found->second.lastUsed = now;
        return LeaseOutcome::Renewed;
    }
    if (found != leases_.end()) {
        found->second = Lease{std::string(name), std::string(code), now, {}, {}};
        return LeaseOutcome::Granted;
    }
    if (leases_.size() >= capacity_)
        return LeaseOutcome::Full;
    leases_.emplace(key, Lease{std::string(name), std::string(code), now, {}, {}});
    return LeaseOutcome::Granted;
}

VerifyOutcome LeaseStore::verify(std::string_view name, std::string_view code, WallTime now)
{
    auto found = leases_.find(foldChannelName(name));
    if (found == leases_.end() || !isLive(found->second, now))
        return VerifyOutcome::NotFound;
    if (!codeMatches(found->second, code))
        return VerifyOutcome::Taken;
    found->second.lastUsed = now;
    return VerifyOutcome::Match;
}

Lease *LeaseStore::findLive(std::string_view name, WallTime now)
{
    auto found = leases_.find(foldChannelName(name));
    if (found == leases_.end() || !isLive(found->second, now))
        return nullptr;
    return &found->second;
}

bool LeaseStore::codeMatches(const Lease &lease, std::string_view code)
{
    return lease.code == code;
}

bool LeaseStore::release(std::string_view name)
{
    return leases_.erase(foldChannelName(name)) > 0;
}

const Lease *LeaseStore::find(std::string_view name, WallTime now) const
{
    auto found = leases_.find(foldChannelName(name));
    if (found == leases_.end() || !isLive(found->second, now))
        return nullptr;
    return &found->second;
}

std::vector<std::string> LeaseStore::removeExpired(WallTime now)
{
    std::vector<std::string> removed;
    for (auto it = leases_.begin(); it != leases_.end();) {
        if (isLive(it->second, now)) {
            ++it;
            continue;
        }
        removed.push_back(it->second.name);
        it = leases_.erase(it);
    }
    return removed;
}

bool LeaseStore::restore(Lease lease, WallTime now)
{
    if (leases_.size() >= capacity_ || !isLive(lease, now))
        return false;
    return leases_.emplace(foldChannelName(lease.name), std::move(lease)).second;
}

}  // namespace brindle::server

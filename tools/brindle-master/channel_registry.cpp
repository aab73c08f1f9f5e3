/*
 * Keeps the announcing host of each channel in a map keyed by the folded name. announce creates or
 * overwrites an entry and reports whether the host is new, has a new endpoint, or repeats. find
 * and formatList treat an entry as absent once the expiry has passed since its last announcement,
 * but only removeSilent takes such entries out of the map, through sweepExpired. A stale entry
 * that is announced again before the sweep counts as Registered again.
 */
#include "channel_registry.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

#include "channel_name.h"
#include "expiry_sweep.h"

namespace brindle::server {
namespace {

// Compares family, port and address bytes, all in network order. For IPv6 the scope id counts too,
// so the same link-local address on another interface is another endpoint. Addresses of any other
// family never compare equal.
bool sameEndpoint(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
               x.sin6_scope_id == y.sin6_scope_id;
    }
    return false;
}

}  // namespace

bool ChannelRegistry::isLive(const LiveChannel &channel, SteadyTime now) const {
    // Strictly less: an entry announced exactly one expiry ago is already dead.
    return now - channel.lastAnnounced < expiry_;
}

AnnounceOutcome ChannelRegistry::announce(const HostAnnouncement &announcement,
                                          const sockaddr_storage &source, SteadyTime now) {
    const std::string key = foldChannelName(announcement.channel);
    auto found = channels_.find(key);
    AnnounceOutcome outcome = AnnounceOutcome::Refreshed;
    if (found == channels_.end()) {
        // A new entry starts default-constructed; the fields are filled in below.
        found = channels_.emplace(key, LiveChannel{}).first;
        outcome = AnnounceOutcome::Registered;
    } else if (!isLive(found->second, now)) {
        outcome = AnnounceOutcome::Registered;
    } else if (!sameEndpoint(found->second.host, source)) {
        outcome = AnnounceOutcome::Moved;
    }
    // natRequests is left untouched, so a re-announce does not refill the NAT request allowance,
    // even from a new endpoint or after expiry.
    LiveChannel &channel = found->second;
    // The name is stored as most recently announced, so the list shows the latest spelling of its
    // case.
    channel.name = announcement.channel;
    channel.host = source;
    channel.isPublic = announcement.isPublic;
    channel.players = announcement.players;
    channel.lastAnnounced = now;
    return outcome;
}

LiveChannel *ChannelRegistry::find(std::string_view name, SteadyTime now) {
    // Folding lets "Foo" find the entry announced as "foo". The pointer stays valid until that
    // entry is erased, because std::map does not move its elements.
    auto found = channels_.find(foldChannelName(name));
    if (found == channels_.end() || !isLive(found->second, now))
        return nullptr;
    return &found->second;
}

void ChannelRegistry::remove(std::string_view name) {
    // Erases whether or not the entry is live; an unknown name does nothing.
    channels_.erase(foldChannelName(name));
}

std::vector<std::string> ChannelRegistry::removeSilent(SteadyTime now) {
    return sweepExpired(
        channels_, [&](const LiveChannel &channel) { return isLive(channel, now); },
        [this](std::map<std::string, LiveChannel>::iterator at) { channels_.erase(at); });
}

std::string ChannelRegistry::formatList(SteadyTime now) const {
    // The map runs in name order, which the stable sort keeps among equals.
    std::vector<const LiveChannel *> listed;
    for (const auto &entry : channels_) {
        if (entry.second.isPublic && isLive(entry.second, now))
            listed.push_back(&entry.second);
    }
    // Descending by players. The stable sort keeps ties in folded-name order.
    std::stable_sort(listed.begin(), listed.end(), [](const LiveChannel *a, const LiveChannel *b) {
        return a->players > b->players;
    });
    // Cutting after the sort keeps the channels with the most players.
    if (listed.size() > kMaxListedChannels)
        listed.resize(kMaxListedChannels);
    std::string list;
    for (const LiveChannel *entry : listed) {
        const LiveChannel &channel = *entry;
        // The announced count includes the host: 5 players is shown as "name 4;". 0 is shown as 0
        // rather than wrapping around.
        const uint32_t clients = channel.players > 0 ? channel.players - 1 : 0;
        // The clients read the count into a signed 32-bit number.
        const uint32_t shown = clients > INT32_MAX ? INT32_MAX : clients;
        list += channel.name + ' ' + std::to_string(shown) + ';';
    }
    // With no listed channel the reply is just CR LF.
    return list + "\r\n";
}

}  // namespace brindle::server

#pragma once

// The channels whose hosts are announcing: where each host is, whether it is
// listed and how many players it has. Only the owner of a lease gets in, so
// this table never grows beyond the lease table.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "announcement.h"
#include "instant.h"
#include "token_bucket.h"

namespace brindle::server {

// The channel list names at most this many channels: a client looks up and
// pings every one, and a list much longer helps nobody pick a game.
constexpr size_t kMaxListedChannels = 1000;

struct LiveChannel {
    std::string name;  // as the host announces it
    sockaddr_storage host{};
    bool isPublic = false;
    uint32_t players = 0;
    SteadyTime lastAnnounced{};
    // Caps the NAT requests sent to this host, whoever asks for them.
    TokenBucket natRequests;
};

enum class AnnounceOutcome { Registered, Moved, Refreshed };

class ChannelRegistry {
public:
    explicit ChannelRegistry(std::chrono::milliseconds expiry) : expiry_(expiry) {}

    // The caller has checked that the announcement's code owns the channel.
    AnnounceOutcome announce(const HostAnnouncement &announcement, const sockaddr_storage &source,
                             SteadyTime now);
    // The channel while its host keeps announcing, else null.
    LiveChannel *find(std::string_view name, SteadyTime now);
    void remove(std::string_view name);
    // Removes channels not announced within the expiry; returns their names.
    std::vector<std::string> removeSilent(SteadyTime now);

    // "<name> <clients>;" for the public live channels, clients being the
    // announced players without the host, then CR LF: those with the most
    // players first, then by name, at most kMaxListedChannels.
    std::string formatList(SteadyTime now) const;

private:
    bool isLive(const LiveChannel &channel, SteadyTime now) const;

    std::chrono::milliseconds expiry_;
    std::map<std::string, LiveChannel> channels_;  // keyed by folded name
};

}  // namespace brindle::server

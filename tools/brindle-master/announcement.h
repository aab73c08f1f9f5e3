#pragma once

// The UDP datagrams hosts and joining clients send to the master server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/master_protocol.h"

namespace brindle::server {

struct HostAnnouncement {
    std::string channel;
    std::string code;
    bool isPublic = false;
    uint32_t players = 0;
};

// "host <channel> <code> -public <0|1> -players <n>", nothing before or
// after. Empty when the bytes are anything else, or the channel or code
// breaks their rules.
std::optional<HostAnnouncement> parseHostAnnouncement(const uint8_t *data, size_t size);

// "join <text>". Gives the text only when it is a channel name: a join that
// names a host address is of no interest to the master server.
std::optional<std::string> parseJoinAnnouncement(const uint8_t *data, size_t size);

}  // namespace brindle::server

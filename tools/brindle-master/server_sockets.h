#pragma once

// The sockets the server listens on: one UDP socket for announcements and
// NAT requests, and TCP listeners on the TCP port and on the UDP port number
// (clients send their channel look-up there).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "server_options.h"

namespace brindle::server {

constexpr int kListenBacklog = 128;

struct ServerSockets {
    UniqueFd udp;
    std::vector<UniqueFd> listeners;
    uint16_t udpPort = 0;
    uint16_t tcpPort = 0;
    std::string boundAddress;  // numeric, as bound
};

// Binds everything or nothing; on failure error says what and why.
std::optional<ServerSockets> openServerSockets(const ServerOptions &options, std::string *error);

}  // namespace brindle::server

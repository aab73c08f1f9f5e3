#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/net/socket_address.h"

namespace brindle {

// The master server's request that a host open its NAT towards a joining
// client: "bnat" followed by a host text, one space and a decimal port.
struct BnatRequest {
    std::string host;   // at most 63 bytes, never containing a zero byte
    uint16_t port = 0;  // 1 to 65535
};

// The space must lie within the first 64 bytes after the tag.
constexpr size_t kBnatHostScanLimit = 64;

// Parses a whole datagram, tag included. Nothing when the tag is not "bnat",
// a zero byte or the end comes before the space, no space lies within the
// scan limit, or the port is not 1 to 65535. Anything after the port's digits
// is ignored.
std::optional<BnatRequest> parseBnat(const uint8_t *data, size_t size);

// Where the NAT opening for a request goes, as a socket of socketFamily
// addresses it (IPv4 mapped for an IPv6 socket). Only a numeric IPv4 or IPv6
// address is taken: the master server sends nothing else, and looking a name
// up would stall the relay for as long as anyone who forges the master's
// address likes. Nothing for a name, or for an IPv6 address and an IPv4
// socket.
std::optional<SocketAddress> bnatTarget(const BnatRequest &request, int socketFamily);

}  // namespace brindle

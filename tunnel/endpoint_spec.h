#pragma once

#include <optional>

#include "common/net/socket_address.h"

namespace brindle {

// What an emulator endpoint binds, and the one emulator it serves when the
// user fixed it. Written "udp:PORT" (127.0.0.1), "udp:ADDR:PORT" or
// "udp:[V6ADDR]:PORT", optionally followed by ",peer=ADDR:PORT" or
// ",peer=[V6ADDR]:PORT". Addresses are numeric: a name could resolve to
// anything, and a bind address must be exactly what the user meant.
struct EndpointSpec {
    SocketAddress bind;
    // Unset when the endpoint learns its emulators from what it hears. In
    // the bind address's family (IPv4-mapped for an IPv6 bind and an IPv4
    // peer).
    SocketAddress peer;
};

constexpr char kEndpointPrefix[] = "udp:";

// Whether the interface text names an emulator endpoint rather than a device.
bool isEndpointText(const char *text);

// Nothing for any text that is not exactly one of the forms above with a
// port from 1 to 65535.
std::optional<EndpointSpec> parseEndpointSpec(const char *text);

// Addresses an endpoint may learn an emulator from: loopback, the private
// IPv4 ranges, IPv4 and IPv6 link-local, and unique local IPv6 (also in
// their IPv4-mapped form). Anything else could be a stranger on the
// Internet asking to be sent the session's frames.
bool isLearnableAddress(const SocketAddress &address);

}  // namespace brindle

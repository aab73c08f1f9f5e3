#pragma once

// Addresses as the clients read them: numeric, IPv4-mapped IPv6 shown as
// plain dotted IPv4.

#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace brindle::server {

// Numeric host text; empty for a family other than IPv4 and IPv6.
std::string formatAddressText(const sockaddr_storage &address);

// The port in host order; 0 for other families.
uint16_t portOf(const sockaddr_storage &address);

// "[host]:port" for IPv6, "host:port" otherwise; for log lines.
std::string formatEndpoint(const sockaddr_storage &address);

// The datagram that asks a host to open its NAT towards a joiner: "bnat",
// directly followed by the joiner's host text, one blank and its port.
std::string formatBnat(const sockaddr_storage &joiner);

// The bytes that identify a source for limits: the four bytes of an IPv4
// address (mapped or not), or the /56 prefix of an IPv6 address, because one
// subscriber is commonly handed a whole /56.
std::string sourceKey(const sockaddr_storage &address);

}  // namespace brindle::server

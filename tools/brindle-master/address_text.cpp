/*
 * Turns socket addresses into the texts and keys the server uses. Host text and endpoints come
 * from SocketAddress after unmapping, so an IPv4-mapped peer reads as plain IPv4. formatBnat
 * builds the NAT-open datagram from those pieces. sourceKey takes raw address bytes, so limits
 * group one IPv4 address or one IPv6 /56.
 */
#include "address_text.h"

#include <netinet/in.h>

#include "common/net/socket_address.h"

namespace brindle::server {
namespace {

// 56 bits at 8 bits per byte: the first 7 of the 16 IPv6 address bytes.
constexpr size_t kIpv6SourcePrefixBytes = 7;  // a /56

bool isMapped(const sockaddr_storage &address) {
    if (address.ss_family != AF_INET6)
        return false;
    const auto &ipv6 = reinterpret_cast<const sockaddr_in6 &>(address);
    return IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr);
}

}  // namespace

std::string formatAddressText(const sockaddr_storage &address) {
    return SocketAddress::fromStorage(address).unmapped().numericHost();
}

uint16_t portOf(const sockaddr_storage &address) {
    return SocketAddress::fromStorage(address).port();
}

std::string formatEndpoint(const sockaddr_storage &address) {
    return SocketAddress::fromStorage(address).unmapped().endpointText();
}

std::string formatBnat(const sockaddr_storage &joiner) {
    // No separator follows the word: host text H and port 4000 give "bnatH 4000".
    return "bnat" + formatAddressText(joiner) + " " + std::to_string(portOf(joiner));
}

std::string sourceKey(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET) {
        const auto &ipv4 = reinterpret_cast<const sockaddr_in &>(address);
        return std::string(reinterpret_cast<const char *>(&ipv4.sin_addr), 4);
    }
    if (address.ss_family == AF_INET6) {
        const auto &ipv6 = reinterpret_cast<const sockaddr_in6 &>(address);
        const auto *bytes = reinterpret_cast<const char *>(ipv6.sin6_addr.s6_addr);
        // A mapped address keeps its IPv4 address in bytes 12 to 15, so it gets the same four-byte
        // key as the plain IPv4 form of that address.
        if (isMapped(address))
            return std::string(bytes + 12, 4);
        return std::string(bytes, kIpv6SourcePrefixBytes);
    }
    return {};
}

}  // namespace brindle::server

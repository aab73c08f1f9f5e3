#include "address_text.h"

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace brindle::server {
namespace {

constexpr size_t kIpv6SourcePrefixBytes = 7;  // a /56

bool isMapped(const sockaddr_storage &address) {
    if (address.ss_family != AF_INET6)
        return false;
    const auto &ipv6 = reinterpret_cast<const sockaddr_in6 &>(address);
    return IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr);
}

}  // namespace

std::string formatAddressText(const sockaddr_storage &address) {
    char text[NI_MAXHOST] = {};
    if (isMapped(address)) {
        const auto &ipv6 = reinterpret_cast<const sockaddr_in6 &>(address);
        in_addr ipv4{};
        std::memcpy(&ipv4, ipv6.sin6_addr.s6_addr + 12, sizeof ipv4);
        if (inet_ntop(AF_INET, &ipv4, text, sizeof text) == nullptr)
            return {};
        return text;
    }
    socklen_t length = 0;
    if (address.ss_family == AF_INET)
        length = sizeof(sockaddr_in);
    else if (address.ss_family == AF_INET6)
        length = sizeof(sockaddr_in6);
    else
        return {};
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, text, sizeof text,
                    nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return text;
}

uint16_t portOf(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
}

std::string formatEndpoint(const sockaddr_storage &address) {
    const std::string host = formatAddressText(address);
    const std::string port = std::to_string(portOf(address));
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + port;
    return host + ":" + port;
}

std::string formatBnat(const sockaddr_storage &joiner) {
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
        if (isMapped(address))
            return std::string(bytes + 12, 4);
        return std::string(bytes, kIpv6SourcePrefixBytes);
    }
    return {};
}

}  // namespace brindle::server

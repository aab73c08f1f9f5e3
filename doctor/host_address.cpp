#include "doctor/host_address.h"

#include <array>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace brindle::doctor {

namespace {

std::optional<std::array<uint8_t, 4>> ipv4Of(const sockaddr_storage &address) {
    std::array<uint8_t, 4> bytes{};
    if (address.ss_family == AF_INET) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in &>(address).sin_addr, 4);
        return bytes;
    }
    if (address.ss_family == AF_INET6) {
        const in6_addr &ipv6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
            // A mapped IPv6 address carries the IPv4 bytes in the last four of its sixteen, hence
            // the offset of 12.
            std::memcpy(bytes.data(), ipv6.s6_addr + 12, 4);
            return bytes;
        }
    }
    return std::nullopt;
}

}  // namespace

bool sameHost(const sockaddr_storage &a, const sockaddr_storage &b) {
    const auto a4 = ipv4Of(a);
    const auto b4 = ipv4Of(b);
    if (a4 || b4)
        return a4 && b4 && *a4 == *b4;
    // Families other than the two IP ones never match, not even each other.
    if (a.ss_family != AF_INET6 || b.ss_family != AF_INET6)
        return false;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

bool isLoopback(const sockaddr_storage &address) {
    if (const auto ipv4 = ipv4Of(address))
        return (*ipv4)[0] == 127;
    return address.ss_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
}

void setPort(sockaddr_storage &address, uint16_t port) {
    // Addresses of any other family are left unchanged.
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(address).sin_port = htons(port);
    else if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(port);
}

socklen_t addressLength(const sockaddr_storage &address) {
    // Any family other than AF_INET6 gets the IPv4 length.
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string hostText(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (const auto ipv4 = ipv4Of(address)) {
        inet_ntop(AF_INET, ipv4->data(), text, sizeof text);
        return text;
    }
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text,
                  sizeof text);
        return text;
    }
    // Other families give empty text.
    return {};
}

}  // namespace brindle::doctor

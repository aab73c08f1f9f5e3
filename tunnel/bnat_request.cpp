#include "tunnel/bnat_request.h"

#include <cstring>

#include <netinet/in.h>

#include "tunnel/control_codes.h"

namespace brindle {

namespace {

bool isBlank(uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
           byte == '\r';
}

bool isUnicastIpv4(uint32_t host) {
    return host != INADDR_ANY && host != INADDR_BROADCAST && !IN_MULTICAST(host) &&
           (host >> 24) != IN_LOOPBACKNET;
}

// An opening sent to a wildcard or loopback address lands on this machine,
// and one sent to a group or broadcast address reaches every host on a
// segment: none is a client waiting behind its NAT. An IPv4 address in its
// IPv6-mapped form is the same address.
bool isUnicast(const SocketAddress &target) {
    if (target.family() == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, target.data(), sizeof v4);
        return isUnicastIpv4(ntohl(v4.sin_addr.s_addr));
    }
    sockaddr_in6 v6;
    std::memcpy(&v6, target.data(), sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        uint32_t mapped = 0;
        std::memcpy(&mapped, v6.sin6_addr.s6_addr + 12, sizeof mapped);
        return isUnicastIpv4(ntohl(mapped));
    }
    return !IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) && !IN6_IS_ADDR_MULTICAST(&v6.sin6_addr) &&
           !IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
}

}  // namespace

std::optional<BnatRequest> parseBnat(const uint8_t *data, size_t size) {
    if (data == nullptr || size < kControlCodeLength || !startsWithCode(data, kBnatTag))
        return std::nullopt;
    const uint8_t *text = data + kControlCodeLength;
    const size_t textSize = size - kControlCodeLength;

    size_t space = 0;
    for (;; ++space) {
        if (space == kBnatHostScanLimit || space == textSize || text[space] == 0)
            return std::nullopt;
        if (text[space] == ' ')
            break;
    }

    // The port text ends at the datagram's end or its first zero byte; like
    // the decimal readers elsewhere, leading blanks are skipped and the
    // number ends at the first non-digit.
    size_t at = space + 1;
    while (at < textSize && isBlank(text[at]))
        ++at;
    uint32_t port = 0;
    size_t digits = 0;
    for (; at < textSize && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        port = port * 10 + static_cast<uint32_t>(text[at] - '0');
        if (port > 65535)
            return std::nullopt;
    }
    if (digits == 0 || port == 0)
        return std::nullopt;

    BnatRequest request;
    request.host.assign(reinterpret_cast<const char *>(text), space);
    request.port = static_cast<uint16_t>(port);
    return request;
}

std::optional<SocketAddress> bnatTarget(const BnatRequest &request, int socketFamily) {
    const SocketAddress target = SocketAddress::fromNumeric(request.host.c_str(), request.port);
    if (!target.isSet() || !isUnicast(target))
        return std::nullopt;
    if (socketFamily == AF_INET6)
        return target.mappedToIpv6();
    if (socketFamily == AF_INET && target.family() == AF_INET)
        return target;
    return std::nullopt;
}

}  // namespace brindle

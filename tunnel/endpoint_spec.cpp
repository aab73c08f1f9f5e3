/*
 * Turns "udp:" interface text into an EndpointSpec and decides which sender addresses an endpoint
 * may learn. parseEndpointSpec checks the prefix and the length, then splits off one optional
 * ",peer=" option at the first comma. It parses the bind with parseHostPort, which allows a bare
 * port there, then parses the peer without a bare port and brings it into the bind's family.
 * isLearnableAddress reads the raw address bytes out of the sockaddr layout and tests them against
 * loopback and private ranges.
 */
#include "tunnel/endpoint_spec.h"

#include <cstring>
#include <string>

#include <netinet/in.h>

namespace brindle {

namespace {

constexpr char kPeerOption[] = ",peer=";
constexpr char kLoopbackV4[] = "127.0.0.1";
// Longer than any numeric address with a scope and a port.
constexpr size_t kMaxEndpointText = 255;

// At most five digits are accepted, so stoul cannot throw; "99999" passes the digit test and is
// refused by the range check, as is "0".
std::optional<uint16_t> parsePort(const std::string &text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

// "PORT" (when a bare port is allowed), "ADDR:PORT" or "[V6ADDR]:PORT".
SocketAddress parseHostPort(const std::string &text, bool barePortAllowed) {
    if (barePortAllowed && text.find(':') == std::string::npos) {
        const std::optional<uint16_t> port = parsePort(text);
        return port ? numericAddress(kLoopbackV4, *port) : SocketAddress();
    }
    std::string host;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return SocketAddress();
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        // Brackets hold IPv6 only, so "[1.2.3.4]" is a typing error.
        if (host.find(':') == std::string::npos)
            return SocketAddress();
    } else {
        const size_t colon = text.find(':');
        // An unbracketed IPv6 address cannot be told from its port.
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
            return SocketAddress();
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    const std::optional<uint16_t> port = parsePort(portText);
    if (host.empty() || !port)
        return SocketAddress();
    return numericAddress(host, *port);
}

const uint8_t *ipv6Bytes(const SocketAddress &address) {
    return address.bytes() + offsetof(sockaddr_in6, sin6_addr);
}

bool learnableIpv4(const uint8_t *ip) {
    // (ip[1] & 0xF0) == 16 keeps 172.16 to 172.31: 172.31 gives 31 & 0xF0 = 16, while 172.32 gives
    // 32 and is refused.
    return ip[0] == 127 || ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) ||
           (ip[0] == 192 && ip[1] == 168) || (ip[0] == 169 && ip[1] == 254);
}

}  // namespace

bool isEndpointText(const char *text) {
    return text != nullptr && std::strncmp(text, kEndpointPrefix, sizeof kEndpointPrefix - 1) == 0;
}

std::optional<EndpointSpec> parseEndpointSpec(const char *text) {
    if (!isEndpointText(text) || std::strlen(text) > kMaxEndpointText)
        return std::nullopt;
    std::string rest(text + sizeof kEndpointPrefix - 1);
    std::string peerText;
    const size_t comma = rest.find(',');
    if (comma != std::string::npos) {
        if (rest.compare(comma, sizeof kPeerOption - 1, kPeerOption) != 0)
            return std::nullopt;
        peerText = rest.substr(comma + sizeof kPeerOption - 1);
        rest.resize(comma);
        if (peerText.empty())
            return std::nullopt;
    }

    EndpointSpec spec;
    spec.bind = parseHostPort(rest, true);
    if (!spec.bind.isSet())
        return std::nullopt;
    if (peerText.empty())
        return spec;
    if (peerText.find(',') != std::string::npos)
        return std::nullopt;
    SocketAddress peer = parseHostPort(peerText, false);
    if (!peer.isSet())
        return std::nullopt;
    // In that example the IPv4 peer is turned into its IPv4-mapped IPv6 form, so the family check
    // below passes and the IPv6 socket can send to it.
    if (spec.bind.family() == AF_INET6)
        peer = peer.mappedToIpv6();
    // An IPv4 socket cannot reach an IPv6 emulator.
    if (peer.family() != spec.bind.family())
        return std::nullopt;
    spec.peer = peer;
    return spec;
}

bool isLearnableAddress(const SocketAddress &address) {
    if (address.family() == AF_INET)
        return learnableIpv4(address.bytes() + offsetof(sockaddr_in, sin_addr));
    if (address.family() != AF_INET6)
        return false;
    const uint8_t *ip = ipv6Bytes(address);
    // An IPv4-mapped address holds the IPv4 address in its last four bytes, so it is judged by the
    // IPv4 ranges.
    if (address.isIpv4Mapped())
        return learnableIpv4(ip + 12);
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(ip, kLoopback, sizeof kLoopback) == 0)
        return true;
    // fc00::/7 unique local, fe80::/10 link-local.
    return (ip[0] & 0xFE) == 0xFC || (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80);
}

}  // namespace brindle

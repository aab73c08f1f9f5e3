/*
 * Builds, converts and compares SocketAddress values kept in a zeroed sockaddr_storage.
 * Constructors copy or fill only the family's own structure, so the bytes after it stay zero; that
 * is what lets operator== compare the whole storage. Fields are read through memcpy into local
 * sockaddr_in or sockaddr_in6 copies, or by offsetof into the bytes. addressQuery builds the
 * question for the system resolver, pickResolvedAddress chooses from its answer, and
 * resolveAddress joins the two. numericAddress asks with numericOnly, so it never waits.
 */
#include "common/net/socket_address.h"

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace brindle {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address; the IPv4 address fills the last four.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Any result's port is replaced afterwards; the service only has to be valid.
constexpr char kPlaceholderService[] = "3456";

}  // namespace

// The zero returned for an unknown family is what isSet, fromSockaddr and numericHost take as no
// address.
socklen_t lengthOf(int family) {
    switch (family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr *address, socklen_t length) {
    SocketAddress result;
    // Too short to hold even the family field, the input gives an unset address.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t)))
        return result;
    const socklen_t own = lengthOf(address->sa_family);
    // An unknown family, or a length short of the family's structure, gives an unset address
    // rather than reading past the input. For example, 16 bytes given for an AF_INET6 address that
    // needs 28 are refused.
    if (own == 0 || length < own)
        return result;
    // Only the family's own bytes are copied, so everything after them stays zero.
    std::memcpy(&result.storage_, address, own);
    return result;
}

// Any family but IPv4 and IPv6 gives an unset address.
SocketAddress SocketAddress::wildcard(int family, uint16_t port) {
    SocketAddress result;
    if (family == AF_INET) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        std::memcpy(&result.storage_, &v4, sizeof v4);
    } else if (family == AF_INET6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_any;
        std::memcpy(&result.storage_, &v6, sizeof v6);
    }
    return result;
}

SocketAddress SocketAddress::fromNumeric(const char *text, uint16_t port) {
    SocketAddress result;
    if (text == nullptr)
        return result;
    sockaddr_in v4{};
    // IPv4 is tried first; text such as "::1" fails that parse and falls through to the IPv6 one.
    // If neither parse matches, the result stays unset with family 0.
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&result.storage_, &v4, sizeof v4);
        return result;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&result.storage_, &v6, sizeof v6);
    }
    return result;
}

uint16_t SocketAddress::port() const {
    if (family() == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage_, sizeof v4);
        return ntohs(v4.sin_port);
    }
    if (family() == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &storage_, sizeof v6);
        return ntohs(v6.sin6_port);
    }
    return 0;
}

void SocketAddress::setPort(uint16_t port) {
    const uint16_t network = htons(port);
    // Both structures keep the port right after the family field.
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port),
                  "port offsets differ");
    // Writes at the shared offset without looking at the family, so on an unset address the bytes
    // change while family() stays 0.
    std::memcpy(reinterpret_cast<uint8_t *>(&storage_) + offsetof(sockaddr_in, sin_port), &network,
                sizeof network);
}

SocketAddress SocketAddress::mappedToIpv6() const {
    if (family() != AF_INET)
        return *this;
    sockaddr_in v4;
    std::memcpy(&v4, &storage_, sizeof v4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // Both ports are in network order, so the port is copied without conversion.
    v6.sin6_port = v4.sin_port;
    std::memcpy(v6.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(v6.sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
    SocketAddress result;
    std::memcpy(&result.storage_, &v6, sizeof v6);
    return result;
}

bool SocketAddress::isIpv4Mapped() const {
    if (family() != AF_INET6)
        return false;
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage_, sizeof v6);
    // Only the first twelve bytes decide; the last four can be any IPv4 address.
    return std::memcmp(v6.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

SocketAddress SocketAddress::unmapped() const {
    if (!isIpv4Mapped())
        return *this;
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage_, sizeof v6);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
    SocketAddress result;
    std::memcpy(&result.storage_, &v4, sizeof v4);
    return result;
}

bool SocketAddress::isLoopback() const {
    const SocketAddress plain = unmapped();
    if (plain.family() == AF_INET)
        return plain.bytes()[offsetof(sockaddr_in, sin_addr)] == 127;
    if (plain.family() == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &plain.storage_, sizeof v6);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

std::string SocketAddress::endpointText() const {
    const std::string host = numericHost();
    const std::string portText = isSet() ? std::to_string(port()) : std::string();
    // The brackets keep the IPv6 colons apart from the port's, as in [::1]:80. An unset address
    // gives ":".
    if (family() == AF_INET6)
        return "[" + host + "]:" + portText;
    return host + ":" + portText;
}

std::string SocketAddress::numericHost() const {
    // NI_NUMERICHOST keeps getnameinfo from asking any name service; a failure gives empty text.
    char host[NI_MAXHOST] = {};
    if (!isSet() ||
        getnameinfo(data(), length(), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    return std::string(host);
}

// Because the tails are zero, this compares family, port and address, plus flow information and
// scope for IPv6.
bool operator==(const SocketAddress &a, const SocketAddress &b) {
    return std::memcmp(&a.storage_, &b.storage_, SocketAddress::kStorageSize) == 0;
}

bool sameHost(const SocketAddress &a, const SocketAddress &b) {
    // An IPv4 address and its mapped form differ here, because their families differ.
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET) {
        return std::memcmp(a.bytes() + offsetof(sockaddr_in, sin_addr),
                           b.bytes() + offsetof(sockaddr_in, sin_addr), 4) == 0;
    }
    if (a.family() == AF_INET6) {
        return std::memcmp(a.bytes() + offsetof(sockaddr_in6, sin6_addr),
                           b.bytes() + offsetof(sockaddr_in6, sin6_addr), 16) == 0;
    }
    return false;
}

net::NameQuery addressQuery(const char *hostText) {
    net::NameQuery query;
    query.host = hostText != nullptr ? hostText : "";
    // The preceding comment on kPlaceholderService explains this service.
    query.service = kPlaceholderService;
    query.family = AF_UNSPEC;
    // Fixing the socket type and protocol has getaddrinfo return one entry per address instead of
    // one per socket type.
    query.socketType = SOCK_DGRAM;
    query.protocol = IPPROTO_UDP;
    return query;
}

bool pickResolvedAddress(const std::vector<net::ResolvedAddress> &found, uint16_t port,
                         AddressFamilyWanted wanted, SocketAddress &out) {
    SocketAddress picked;
    bool fitted = false;
    for (const net::ResolvedAddress &it : found) {
        if (fitted)
            break;
        const SocketAddress candidate =
            SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr *>(&it.address), it.length);
        if (!candidate.isSet())
            continue;
        // An IPv4 result is mapped rather than skipped when IPv6 is wanted, so an IPv6 socket can
        // still reach an IPv4-only host.
        if (wanted == AddressFamilyWanted::IPv6 && candidate.family() == AF_INET) {
            picked = candidate.mappedToIpv6();
            fitted = true;
        } else if (wanted == AddressFamilyWanted::Any ||
                   (wanted == AddressFamilyWanted::IPv4 && candidate.family() == AF_INET) ||
                   (wanted == AddressFamilyWanted::IPv6 && candidate.family() == AF_INET6)) {
            picked = candidate;
            fitted = true;
        }
    }
    // When nothing fitted, out is still overwritten: an unset address whose port bytes alone are
    // written.
    picked.setPort(port);
    out = picked;
    return fitted;
}

bool resolveAddress(const char *hostText, uint16_t port, AddressFamilyWanted wanted,
                    SocketAddress &out) {
    // An empty name would ask the resolver for nothing in particular.
    if (hostText == nullptr || hostText[0] == '\0')
        return false;
    const net::NameAnswer answer = net::resolveBlocking(addressQuery(hostText));
    // Only a resolver error leaves out untouched. A successful answer without a usable address
    // still reaches pickResolvedAddress, which overwrites out and returns false.
    if (answer.status != 0)
        return false;
    return pickResolvedAddress(answer.addresses, port, wanted, out);
}

SocketAddress numericAddress(const std::string &text, uint16_t port, std::string *error) {
    net::NameQuery query;
    query.host = text;
    query.socketType = SOCK_DGRAM;
    // No service is asked for, so the port comes only from setPort below. The family stays
    // AF_UNSPEC, so both IPv4 and IPv6 texts are accepted.
    query.numericOnly = true;
    const net::NameAnswer answer = net::resolveBlocking(query);
    if (!answer.resolved()) {
        if (error != nullptr)
            *error = answer.error;
        return SocketAddress();
    }
    // The first address is taken; the fixed socket type keeps a numeric text from giving more than
    // one entry per address.
    const net::ResolvedAddress &first = answer.addresses.front();
    SocketAddress address = SocketAddress::fromSockaddr(
        reinterpret_cast<const sockaddr *>(&first.address), first.length);
    address.setPort(port);
    return address;
}

}  // namespace brindle

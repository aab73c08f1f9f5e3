#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "common/net/name_query.h"

namespace brindle {

// Which address family a name lookup should produce. IPv6 also accepts IPv4
// results, converted to their IPv4-mapped form.
enum class AddressFamilyWanted { Any, IPv4, IPv6 };

// Length of the family's own socket address structure (16 for IPv4, 28 for
// IPv6), 0 for any other family. This is the length handed to the socket
// layer, never the size of the storage.
socklen_t lengthOf(int family);

// A 128-byte socket address storage: an IPv4 or IPv6 socket address followed
// by zeros. Every address the engine keeps or compares lives in one.
class SocketAddress {
public:
    static constexpr size_t kStorageSize = 128;

    SocketAddress() = default;
    // Copies at most the family's own length; a longer or unknown input
    // leaves the rest zero.
    static SocketAddress fromSockaddr(const sockaddr *address, socklen_t length);
    // The same for an address the socket layer filled in whole.
    static SocketAddress fromStorage(const sockaddr_storage &address) {
        return fromSockaddr(reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    // The wildcard address of the family with the given port.
    static SocketAddress wildcard(int family, uint16_t port);
    // Parses a numeric IPv4 or IPv6 literal; an unset storage when it is none.
    static SocketAddress fromNumeric(const char *text, uint16_t port);

    int family() const { return storage_.ss_family; }
    socklen_t length() const { return lengthOf(family()); }
    bool isSet() const { return length() != 0; }
    const sockaddr *data() const { return reinterpret_cast<const sockaddr *>(&storage_); }
    sockaddr *data() { return reinterpret_cast<sockaddr *>(&storage_); }
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(&storage_); }

    // Host-order port; 0 for a family without one.
    uint16_t port() const;
    void setPort(uint16_t port);

    // The IPv4-mapped IPv6 form (::ffff:a.b.c.d, same port) of an IPv4
    // address; any other address is returned unchanged.
    SocketAddress mappedToIpv6() const;
    // True for an IPv6 address of the form ::ffff:a.b.c.d.
    bool isIpv4Mapped() const;
    // The plain IPv4 address (same port) an IPv4-mapped one carries; any
    // other address unchanged. A caller that meets both forms of one host
    // compares and shows them after this.
    SocketAddress unmapped() const;
    // 127.0.0.0/8, plain or IPv4-mapped, or ::1.
    bool isLoopback() const;

    // Numeric host text without port (getnameinfo, no name look-up); empty
    // when the address cannot be converted.
    std::string numericHost() const;
    // "host:port", or "[host]:port" for IPv6: numericHost with the port;
    // both parts empty for an unset address.
    std::string endpointText() const;

    // Byte-for-byte over the whole storage.
    friend bool operator==(const SocketAddress &a, const SocketAddress &b);
    friend bool operator!=(const SocketAddress &a, const SocketAddress &b) { return !(a == b); }

private:
    sockaddr_storage storage_{};
};

static_assert(sizeof(sockaddr_storage) == SocketAddress::kStorageSize,
              "the address storage is expected to be 128 bytes");

// Same peer: same family and same IP address bytes (4 for IPv4, 16 for IPv6).
// Ports, flow information and scope are not compared. Different families are
// never the same host: an IPv4 address and its IPv4-mapped form differ
// until the caller takes unmapped() of both.
bool sameHost(const SocketAddress &a, const SocketAddress &b);

// Looks hostText up with the system resolver and takes the first result of
// the wanted family. On a failed look-up gives false and leaves out alone;
// otherwise out is rebuilt from zeros with the port written in, and the result
// tells whether an address of the wanted family was found.
bool resolveAddress(const char *hostText, uint16_t port, AddressFamilyWanted wanted,
                    SocketAddress &out);
// What resolveAddress takes from the resolver's answer: the first address of
// the family wanted (an IPv4 address mapped when IPv6 is wanted), with port.
bool pickResolvedAddress(const std::vector<net::ResolvedAddress> &found, uint16_t port,
                         AddressFamilyWanted wanted, SocketAddress &out);
// What resolveAddress asks the resolver, for a caller that must not wait for
// the answer: a NameResolver started with it, read by pickResolvedAddress.
net::NameQuery addressQuery(const char *hostText);

// The address a numeric text names (IPv4, or IPv6 with an optional %scope),
// with the port; a name is never looked up, so nothing waits. Unset when the
// text is no address, with the resolver's reason in error when given.
SocketAddress numericAddress(const std::string &text, uint16_t port, std::string *error = nullptr);

}  // namespace brindle

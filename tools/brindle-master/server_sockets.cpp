#include "server_sockets.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include "address_text.h"
#include "common/net/socket_address.h"

namespace brindle::server {
namespace {

// Attempts at finding a port number free for UDP and TCP alike when the
// system picks the UDP port.
constexpr int kPortPickAttempts = 16;
constexpr char kIpv4Any[] = "0.0.0.0";

// Bind addresses are numeric: a name could resolve to anything.
std::optional<SocketAddress> resolveBindAddress(const std::string &text, std::string *error) {
    std::string reason;
    const SocketAddress address = numericAddress(text, 0, &reason);
    if (!address.isSet()) {
        *error = "bad bind address " + text + ": " + reason;
        return std::nullopt;
    }
    return address;
}

std::string describe(const char *what, const SocketAddress &bind) {
    return std::string(what) + " " + bind.unmapped().endpointText();
}

// A socket of the bind address's family; IPv6 ones take IPv4 too.
UniqueFd openBound(const SocketAddress &bind, int type, std::string *error) {
    const char *what = type == SOCK_DGRAM ? "UDP" : "TCP";
    UniqueFd socket(::socket(bind.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
        *error = std::string("cannot create ") + what + " socket: " + std::strerror(errno);
        return {};
    }
    const int on = 1;
    const int off = 0;
    if (type == SOCK_STREAM)
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind.family() == AF_INET6)
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(socket.get(), bind.data(), bind.length()) != 0) {
        *error = "cannot bind " + describe(what, bind) + ": " + std::strerror(errno);
        return {};
    }
    if (type == SOCK_STREAM && ::listen(socket.get(), kListenBacklog) != 0) {
        *error = "cannot listen on " + describe(what, bind) + ": " + std::strerror(errno);
        return {};
    }
    return socket;
}

uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return portOf(address);
}

std::optional<ServerSockets> openOn(SocketAddress bind, const ServerOptions &options,
                                    std::string *error) {
    ServerSockets sockets;
    sockets.boundAddress = bind.unmapped().numericHost();
    // The UDP port number must be free for TCP too; when the system picks
    // it, try again with another one if TCP has it in use.
    for (int attempt = 0;; ++attempt) {
        bind.setPort(options.udpPort);
        sockets.udp = openBound(bind, SOCK_DGRAM, error);
        if (!sockets.udp.isValid())
            return std::nullopt;
        sockets.udpPort = boundPort(sockets.udp.get());
        bind.setPort(sockets.udpPort);
        UniqueFd listener = openBound(bind, SOCK_STREAM, error);
        if (listener.isValid()) {
            sockets.listeners.push_back(std::move(listener));
            break;
        }
        if (options.udpPort != 0 || attempt + 1 >= kPortPickAttempts)
            return std::nullopt;
    }
    sockets.tcpPort = sockets.udpPort;
    // Port 0 asks for a port of its own, so TCP gets one apart from UDP's.
    if (options.tcpPort == 0 || options.tcpPort != options.udpPort) {
        bind.setPort(options.tcpPort);
        UniqueFd listener = openBound(bind, SOCK_STREAM, error);
        if (!listener.isValid())
            return std::nullopt;
        sockets.tcpPort = boundPort(listener.get());
        sockets.listeners.push_back(std::move(listener));
    }
    return sockets;
}

bool hasIpv6() {
    UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return probe.isValid() || errno != EAFNOSUPPORT;
}

}  // namespace

std::optional<ServerSockets> openServerSockets(const ServerOptions &options, std::string *error) {
    std::optional<SocketAddress> bind = resolveBindAddress(options.bindAddress, error);
    if (!bind)
        return std::nullopt;
    // A machine without IPv6 still serves IPv4 under the default address.
    if (!options.bindAddressGiven && bind->family() == AF_INET6 && !hasIpv6())
        bind = resolveBindAddress(kIpv4Any, error);
    if (!bind)
        return std::nullopt;
    return openOn(*bind, options, error);
}

}  // namespace brindle::server

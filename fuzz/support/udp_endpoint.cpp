/*
 * Wraps one non-blocking UDP socket bound to a numeric IPv4 or IPv6 address. The constructor picks
 * the family by whichever parse succeeds, binds, then reads the bound address back, so port()
 * reports the port the kernel chose when 0 was asked. Any failure leaves the descriptor at -1.
 * receive waits through waitReadable before a single recv, and drain empties the queue without
 * waiting.
 */
#include "fuzz/support/udp_endpoint.h"

#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace brindle::fuzz {

UdpEndpoint::UdpEndpoint(const char *numericAddress, uint16_t port) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, numericAddress, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&address_, &v4, sizeof v4);
    } else if (inet_pton(AF_INET6, numericAddress, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&address_, &v6, sizeof v6);
    } else {
        // A text that parses as neither family returns before any socket exists, leaving fd_ at -1
        // and address_ zeroed.
        return;
    }
    fd_ = ::socket(address_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // getsockname overwrites address_ with the real binding, so a requested port 0 becomes the
    // assigned port.
    socklen_t length = addressLength();
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address_), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address_), &length) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

UdpEndpoint::~UdpEndpoint() {
    if (fd_ >= 0)
        ::close(fd_);
}

socklen_t UdpEndpoint::addressLength() const {
    // A zeroed address from a failed parse has family 0 and so reports the IPv4 size.
    return address_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t UdpEndpoint::port() const {
    if (address_.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address_)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&address_)->sin_port);
}

bool UdpEndpoint::sendTo(const uint8_t *data, size_t size, const sockaddr *to, socklen_t toLength) {
    const ssize_t sent = ::sendto(fd_, data, size, 0, to, toLength);
    return sent >= 0 && static_cast<size_t>(sent) == size;
}

long UdpEndpoint::receive(std::vector<uint8_t> &into, std::chrono::milliseconds wait) {
    if (!waitReadable(fd_, wait))
        return -1;
    // Sized for the largest UDP payload so no datagram is cut, then shrunk to what arrived; on a
    // recv error into ends empty and the negative result is returned.
    into.resize(65536);
    const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    into.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return got;
}

void UdpEndpoint::drain() {
    uint8_t scratch[65536];
    // Bounded: a socket buffer holds far fewer datagrams than this.
    for (int i = 0; i < 100000; ++i) {
        if (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) < 0)
            return;
    }
}

bool waitReadable(int fd, std::chrono::milliseconds wait) {
    pollfd entry{fd, POLLIN, 0};
    // A POLLHUP or POLLERR without POLLIN counts as not readable; the wait is truncated to int
    // milliseconds.
    return ::poll(&entry, 1, static_cast<int>(wait.count())) == 1 && (entry.revents & POLLIN);
}

}  // namespace brindle::fuzz

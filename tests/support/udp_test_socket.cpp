/*
 * Wraps a datagram socket bound to a numeric loopback address for tests, with capped waits on
 * every read. The constructor binds and records the bound port, while sends and the rebuilt
 * address() both go through numericAddress. receive waits with poll and then reads without
 * blocking, and drain repeats receive until a quiet gap.
 */
#include "support/udp_test_socket.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace brindle::test {

namespace {

// Fills storage from a numeric host and port; 0 when the text is no address.
socklen_t numericAddress(const char *host, uint16_t port, sockaddr_storage *storage) {
    // Zeroed first so unused fields, such as an IPv6 scope id, stay zero.
    std::memset(storage, 0, sizeof *storage);
    auto *v4 = reinterpret_cast<sockaddr_in *>(storage);
    // IPv4 is tried first; text that is neither gives 0, which callers treat as failure.
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(storage);
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

}  // namespace

std::vector<uint8_t> bytesOf(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool waitReadable(int descriptor, std::chrono::milliseconds cap) {
    if (descriptor < 0)
        return false;
    pollfd entry{};
    entry.fd = descriptor;
    entry.events = POLLIN;
    // poll gives 0 on timeout and -1 on error, both reported as not readable.
    return ::poll(&entry, 1, static_cast<int>(cap.count())) > 0 && (entry.revents & POLLIN) != 0;
}

uint16_t UdpTestSocket::Datagram::sourcePort() const {
    if (source.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(source).sin_port);
    if (source.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(source).sin6_port);
    // Any other family has no port to give.
    return 0;
}

UdpTestSocket::UdpTestSocket(const char *host, uint16_t port) : host_(host) {
    sockaddr_storage storage;
    const socklen_t length = numericAddress(host, port, &storage);
    if (length == 0)
        return;
    family_ = storage.ss_family;
    descriptor_ = UniqueFd(::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!descriptor_.isValid())
        return;
    if (::bind(descriptor_.get(), reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        // Closing on a bind failure leaves isOpen() false, which callers check.
        descriptor_.reset();
        return;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(descriptor_.get(), reinterpret_cast<sockaddr *>(&bound), &boundLength);
    Datagram probe;
    probe.source = bound;
    port_ = probe.sourcePort();
}

socklen_t UdpTestSocket::address(sockaddr_storage *storage) const {
    // Rebuilt from the stored host and port rather than asked of the socket.
    return numericAddress(host_.c_str(), port_, storage);
}

bool UdpTestSocket::sendTo(const std::vector<uint8_t> &bytes, const char *host,
                           uint16_t port) const {
    sockaddr_storage storage;
    const socklen_t length = numericAddress(host, port, &storage);
    if (length == 0 || !descriptor_.isValid())
        return false;
    const ssize_t sent = ::sendto(descriptor_.get(), bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<sockaddr *>(&storage), length);
    // A short send counts as a failure, like an error.
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<UdpTestSocket::Datagram> UdpTestSocket::receive(std::chrono::milliseconds cap) const {
    if (!waitReadable(descriptor_.get(), cap))
        return std::nullopt;
    Datagram datagram;
    // 65536 bytes fits any UDP payload, so recvfrom never truncates a datagram.
    datagram.bytes.resize(65536);
    datagram.sourceLength = sizeof datagram.source;
    // MSG_DONTWAIT keeps this from blocking if the datagram that made poll succeed is gone by now.
    const ssize_t length =
        ::recvfrom(descriptor_.get(), datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr *>(&datagram.source), &datagram.sourceLength);
    if (length < 0)
        return std::nullopt;
    datagram.bytes.resize(static_cast<size_t>(length));
    return datagram;
}

std::vector<UdpTestSocket::Datagram> UdpTestSocket::drain(std::chrono::milliseconds quiet) const {
    std::vector<Datagram> received;
    const auto deadline = std::chrono::steady_clock::now() + kUdpWaitCap;
    // Stops at the first gap of quiet or at the overall cap; a wait that starts just before the
    // deadline can run up to quiet past it.
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<Datagram> next = receive(quiet);
        if (!next)
            break;
        received.push_back(std::move(*next));
    }
    return received;
}

}  // namespace brindle::test

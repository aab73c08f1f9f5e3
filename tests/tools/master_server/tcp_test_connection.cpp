/*
 * A blocking TCP client for tests. socketAddress turns numeric host text into a socket address.
 * The constructor connects, optionally from a bound source address. send writes every byte with
 * bounded waits, and readUntilClosed gathers bytes until the peer closes. tcpExchange chains these
 * for a single request and reply. Any setup failure leaves the connection without a descriptor.
 */
#include "tcp_test_connection.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/socket_address.h"

namespace brindle::test {

// Returns 0 when the host is not numeric; null is treated as empty text. Bytes past the address's
// own length are zeroed.
socklen_t socketAddress(const char *host, uint16_t port, sockaddr_storage *storage) {
    const SocketAddress address = numericAddress(host != nullptr ? host : "", port);
    if (!address.isSet())
        return 0;
    std::memset(storage, 0, sizeof *storage);
    std::memcpy(storage, address.data(), address.length());
    return address.length();
}

TcpTestConnection::TcpTestConnection(const char *host, uint16_t port, const char *source) {
    sockaddr_storage target;
    const socklen_t targetLength = socketAddress(host, port, &target);
    if (targetLength == 0)
        return;
    descriptor_ = UniqueFd(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!descriptor_.isValid())
        return;
    sockaddr_storage from;
    // Port 0 lets the system choose the local port for the given source address.
    const socklen_t fromLength = source ? socketAddress(source, 0, &from) : 0;
    const bool bound = !source || (fromLength != 0 &&
                                   ::bind(descriptor_.get(), reinterpret_cast<sockaddr *>(&from),
                                          fromLength) == 0);
    if (!bound ||
        ::connect(descriptor_.get(), reinterpret_cast<sockaddr *>(&target), targetLength) != 0) {
        // reset closes the socket, so a failed bind or connect leaves no descriptor.
        descriptor_.reset();
    }
}

bool TcpTestConnection::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd entry{descriptor_.get(), POLLOUT, 0};
        // Each wait for writability is bounded by kTcpWaitCap; a timeout or poll error returns
        // false. MSG_NOSIGNAL makes a closed peer give an error rather than SIGPIPE.
        if (::poll(&entry, 1, static_cast<int>(kTcpWaitCap.count())) <= 0)
            return false;
        const ssize_t put =
            ::send(descriptor_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        // Partial sends continue from where the last one stopped.
        done += static_cast<size_t>(put);
    }
    return true;
}

void TcpTestConnection::shutdownWrite() {
    ::shutdown(descriptor_.get(), SHUT_WR);
}

std::optional<std::string> TcpTestConnection::readUntilClosed(std::chrono::milliseconds cap) {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + cap;
    for (;;) {
        // The time left is recomputed on each pass, so cap bounds the whole read, not each wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd entry{descriptor_.get(), POLLIN, 0};
        // A poll timeout or error loops back, and the cap check then decides.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(descriptor_.get(), buffer, sizeof buffer, 0);
        // An orderly close and a reset both end the read with what has arrived so far; any other
        // error gives nothing.
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return received;
        if (got < 0)
            return std::nullopt;
        received.append(buffer, static_cast<size_t>(got));
    }
}

std::optional<std::string> tcpExchange(const char *host, uint16_t port, const std::string &request,
                                       std::chrono::milliseconds cap) {
    // The write side is never shut down here, so a reply only ends when the server closes the
    // connection itself.
    TcpTestConnection connection(host, port);
    if (!connection.isOpen() || !connection.send(request))
        return std::nullopt;
    return connection.readUntilClosed(cap);
}

}  // namespace brindle::test

#pragma once

// A raw loopback TCP connection, for what the client functions never send:
// junk, over-long lines, silence and trickles.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "common/unique_fd.h"

namespace brindle::test {

constexpr std::chrono::milliseconds kTcpWaitCap{5000};

// A numeric host and port as a socket address; 0 when the text is no address.
socklen_t socketAddress(const char *host, uint16_t port, sockaddr_storage *storage);

class TcpTestConnection {
public:
    // host is numeric; source, when given, is the numeric address to send from.
    TcpTestConnection(const char *host, uint16_t port, const char *source = nullptr);
    TcpTestConnection(const TcpTestConnection &) = delete;
    TcpTestConnection &operator=(const TcpTestConnection &) = delete;

    bool isOpen() const { return descriptor_.isValid(); }
    // True when every byte went out.
    bool send(const std::string &bytes);
    void shutdownWrite();
    // What the server sends until it closes (a reset counts as a close);
    // nothing when it is still open after cap.
    std::optional<std::string> readUntilClosed(std::chrono::milliseconds cap = kTcpWaitCap);

private:
    UniqueFd descriptor_;
};

// One whole exchange: connect, send request, read until the server closes.
std::optional<std::string> tcpExchange(const char *host, uint16_t port, const std::string &request,
                                       std::chrono::milliseconds cap = kTcpWaitCap);

}  // namespace brindle::test

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "common/unique_fd.h"

namespace brindle::test {

constexpr std::chrono::milliseconds kUdpWaitCap{5000};

// The bytes of a text, without its terminator.
std::vector<uint8_t> bytesOf(const std::string &text);

// Whether descriptor becomes readable within cap.
bool waitReadable(int descriptor, std::chrono::milliseconds cap = kUdpWaitCap);

// A loopback UDP socket that plays a peer, a prober or the master server.
// Bind it to 127.0.0.2, 127.0.0.3, ... to get senders with distinct
// addresses; ::1 for IPv6. The destructor closes it.
class UdpTestSocket {
public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        sockaddr_storage source{};
        socklen_t sourceLength = 0;
        uint16_t sourcePort() const;
    };

    // host is a numeric address; port 0 lets the system pick one.
    explicit UdpTestSocket(const char *host = "127.0.0.1", uint16_t port = 0);
    UdpTestSocket(const UdpTestSocket &) = delete;
    UdpTestSocket &operator=(const UdpTestSocket &) = delete;

    bool isOpen() const { return descriptor_.isValid(); }
    int family() const { return family_; }
    const std::string &host() const { return host_; }
    uint16_t port() const { return port_; }
    // The bound address in storage; gives its length.
    socklen_t address(sockaddr_storage *storage) const;

    // Sends to a numeric host and port. True when the whole datagram left.
    bool sendTo(const std::vector<uint8_t> &bytes, const char *host, uint16_t port) const;
    bool sendTo(const std::string &text, const char *host, uint16_t port) const {
        return sendTo(bytesOf(text), host, port);
    }

    // The next datagram, waiting at most cap.
    std::optional<Datagram> receive(std::chrono::milliseconds cap = kUdpWaitCap) const;
    // Everything that arrives until nothing has come for quiet (bounded by
    // the wait cap overall).
    std::vector<Datagram> drain(
        std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) const;

private:
    UniqueFd descriptor_;
    int family_ = 0;
    std::string host_;
    uint16_t port_ = 0;
};

}  // namespace brindle::test

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

namespace brindle::fuzz {

// A non-blocking UDP socket bound to one loopback address: one of the fixed
// sources that fuzzed datagrams come from. Owns its descriptor.
class UdpEndpoint {
public:
    // Binds to the numeric address (IPv4 or IPv6) and port (0 picks one).
    // Check isOpen() afterwards.
    UdpEndpoint(const char *numericAddress, uint16_t port);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint &) = delete;
    UdpEndpoint &operator=(const UdpEndpoint &) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    uint16_t port() const;
    const sockaddr_storage &address() const { return address_; }
    socklen_t addressLength() const;

    // Sends one datagram to a socket address; true when it left whole.
    bool sendTo(const uint8_t *data, size_t size, const sockaddr *to, socklen_t toLength);
    // Waits up to `wait` for one datagram; its size, or -1 when none came.
    long receive(std::vector<uint8_t> &into, std::chrono::milliseconds wait);
    // Throws away everything pending.
    void drain();

private:
    int fd_ = -1;
    sockaddr_storage address_{};
};

// Waits until the descriptor is readable, at most `wait`.
bool waitReadable(int fd, std::chrono::milliseconds wait);

}  // namespace brindle::fuzz

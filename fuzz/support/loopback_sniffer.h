#pragma once

// Sees every UDP datagram that leaves a port over loopback, whatever address
// it is sent to: the oracle for "the tunnel sends only where it may" cannot
// rely on the fuzzer's own sockets, because a datagram to any other address
// would never reach them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brindle::fuzz {

struct SentDatagram {
    std::array<uint8_t, 16> destination{};  // IPv6, or IPv4 in its mapped form
    uint16_t port = 0;
    std::vector<uint8_t> payload;
};

// A packet socket on the loopback device of the fuzzer's private network.
// Owns its descriptor.
class LoopbackSniffer {
public:
    LoopbackSniffer() = default;
    ~LoopbackSniffer();
    LoopbackSniffer(const LoopbackSniffer &) = delete;
    LoopbackSniffer &operator=(const LoopbackSniffer &) = delete;

    bool open(std::string &error);
    // The datagrams sent from sourcePort since the last call, in order;
    // everything else seen meanwhile is dropped.
    std::vector<SentDatagram> take(uint16_t sourcePort);

private:
    int fd_ = -1;
};

}  // namespace brindle::fuzz

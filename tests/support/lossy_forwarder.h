#pragma once

// A UDP forwarder of the test's own between one client and one host, for a
// link whose delays and losses the test chooses in advance (the kernel here
// has no netem). It runs on the test's thread and by the test's clock: pump(now)
// takes in what has arrived and sends on what is due, so a tunnel driven by
// the same clock measures exactly the delays the test planned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/udp_test_socket.h"

namespace brindle::test {

class LossyForwarder {
public:
    // Decides the fate of one datagram: how long it waits, or none to drop it.
    using Plan =
        std::function<std::optional<std::chrono::milliseconds>(const std::vector<uint8_t> &bytes)>;

    // Listens on 127.0.0.1 (port()) and forwards to 127.0.0.1:hostPort from
    // backAddress, the client's address as the host sees it (another one per
    // forwarder makes another peer). toClient decides for the host's
    // datagrams, toHost for the client's.
    LossyForwarder(uint16_t hostPort, Plan toClient, Plan toHost,
                   const char *backAddress = "127.0.0.1");

    bool isOpen() const { return front_.isOpen() && back_.isOpen(); }
    // Where the client connects.
    uint16_t port() const { return front_.port(); }

    // Reads everything pending on both sides, then sends every datagram whose
    // time has come by now, in the order they arrived. Never waits.
    void pump(std::chrono::steady_clock::time_point now);
    // Datagrams dropped by the plans so far.
    int dropped() const { return dropped_; }

private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        bool toHost = false;
        std::vector<uint8_t> bytes;
    };

    void take(const UdpTestSocket &from, bool toHost, std::chrono::steady_clock::time_point now);

    uint16_t hostPort_;
    Plan toClient_;
    Plan toHost_;
    UdpTestSocket front_;
    UdpTestSocket back_;
    std::optional<uint16_t> clientPort_;
    std::vector<Held> held_;
    int dropped_ = 0;
};

}  // namespace brindle::test

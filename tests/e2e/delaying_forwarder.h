#pragma once

// A UDP forwarder of the test's own that stands in for a slow path, since
// the kernel here has no netem: one client sends to the forwarder, which
// passes every datagram on to the host and the host's back to the client,
// each after the delay of the moment, in order. It runs on a thread of its
// own; its sockets live in the namespace it was opened in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/net/socket_address.h"
#include "tunnel/udp_socket.h"

namespace brindle::test {

class DelayingForwarder {
public:
    // Listens on listenAddress:listenPort inside namespaceName and forwards
    // to host:hostPort. Null with error set on failure.
    static std::unique_ptr<DelayingForwarder> open(const std::string &namespaceName,
                                                   const std::string &listenAddress,
                                                   uint16_t listenPort, const std::string &host,
                                                   uint16_t hostPort, std::string &error);
    ~DelayingForwarder();
    DelayingForwarder(const DelayingForwarder &) = delete;
    DelayingForwarder &operator=(const DelayingForwarder &) = delete;

    // Every datagram from then on waits oneWay in each direction.
    void setDelay(std::chrono::milliseconds oneWay);
    // The same, from the next "ping" the host sends, so that every latency
    // measured after that one includes the delay both ways.
    void setDelayFromNextPing(std::chrono::milliseconds oneWay);

    // "ackn" datagrams passed to the host under a delay set by
    // setDelayFromNextPing: the measurements the host made on the slow path.
    int slowAcknowledgements() const { return slowAcknowledgements_.load(); }
    // Whether the host sent "MxPg" through the forwarder.
    bool kickSeen() const { return kickSeen_.load(); }

private:
    DelayingForwarder() = default;
    void run();

    UdpSocket front_;  // the client's side
    UdpSocket back_;   // the host's side
    SocketAddress host_;

    std::mutex mutex_;
    std::chrono::milliseconds delay_{0};
    std::chrono::milliseconds armedDelay_{-1};

    std::atomic<int> slowAcknowledgements_{0};
    std::atomic<bool> kickSeen_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace brindle::test

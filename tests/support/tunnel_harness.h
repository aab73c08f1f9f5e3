#pragma once

// Helpers for driving a real Tunnel from tests over loopback. Header-only:
// only targets that link the engine include it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/net/socket_address.h"
#include "support/udp_test_socket.h"
#include "tunnel/control_codes.h"
#include "tunnel/tunnel.h"

namespace brindle::test {

inline std::vector<uint8_t> codeBytes(const ControlCode &code) {
    return std::vector<uint8_t>(code.begin(), code.end());
}

// The loopback address of a tunnel bound to the IPv6 wildcard, as seen from a
// test socket of the given family.
inline const char *loopbackFor(const UdpTestSocket &socket) {
    return socket.family() == AF_INET6 ? "::1" : "127.0.0.1";
}

inline bool sendToTunnel(const UdpTestSocket &from, const Tunnel &to,
                         const std::vector<uint8_t> &bytes) {
    return from.sendTo(bytes, loopbackFor(from), to.localPort());
}

// Waits (capped) until the tunnel's socket has a datagram, then lets it read
// everything pending. Gives what receive gave, or -2 when nothing came.
inline int deliver(Tunnel &tunnel, std::chrono::milliseconds cap = kUdpWaitCap) {
    if (!waitReadable(tunnel.socketDescriptor(), cap))
        return -2;
    return tunnel.receive(0);
}

// What the tunnel sent to prober since the last call: the prober sends "PING"
// and collects everything that arrives before the "PONG". Loopback keeps the
// order of one socket's datagrams, so nothing sent earlier can arrive later.
// The tunnel must answer the prober (a host answers anyone, a client only its
// host).
inline std::vector<std::vector<uint8_t>> settle(Tunnel &tunnel, const UdpTestSocket &prober) {
    std::vector<std::vector<uint8_t>> before;
    if (!sendToTunnel(prober, tunnel, codeBytes(kProbeCode))) {
        ADD_FAILURE() << "probe could not be sent";
        return before;
    }
    const auto deadline = std::chrono::steady_clock::now() + kUdpWaitCap;
    while (std::chrono::steady_clock::now() < deadline) {
        tunnel.receive(0);
        auto datagram = prober.receive(std::chrono::milliseconds(10));
        if (!datagram)
            continue;
        if (datagram->bytes == codeBytes(kProbeReplyCode))
            return before;
        before.push_back(std::move(datagram->bytes));
    }
    ADD_FAILURE() << "no PONG within the wait cap";
    return before;
}

// A host listening on the IPv6 wildcard address with a system-chosen port.
inline std::unique_ptr<Tunnel> startLoopbackHost(const Clock *clock = nullptr) {
    auto host = std::make_unique<Tunnel>(clock);
    if (host->startHosting(SocketAddress::wildcard(AF_INET6, 0)) != TunnelResult::Ok)
        ADD_FAILURE() << "host did not start";
    return host;
}

// Greets the host from client and waits for the welcome and for the ping a
// host sends right after it. True when both came. The client stays unproven
// until it answers a ping.
inline bool joinHost(Tunnel &host, const UdpTestSocket &client) {
    if (!sendToTunnel(client, host, codeBytes(kHelloCode)) || deliver(host) < 0)
        return false;
    const auto reply = client.receive();
    const auto ping = client.receive();
    return reply && reply->bytes == codeBytes(kWelcomeCode) && ping &&
           ping->bytes == codeBytes(kPingCode);
}

}  // namespace brindle::test

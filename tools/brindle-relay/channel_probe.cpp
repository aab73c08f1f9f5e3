/*
 * Measures the round trip to a host by sending one probe datagram on a fresh UDP socket, then
 * reading datagrams until the reply code arrives, the deadline passes, or too many others have
 * been read.
 */
#include "channel_probe.h"

#include <cstdint>
#include <vector>

#include "tunnel/control_codes.h"
#include "tunnel/udp_socket.h"

namespace brindle::relay {

namespace {

// Other datagrams read while waiting; past this the probe gives up.
constexpr int kMaxDatagramsRead = 100;
constexpr size_t kReceiveBufferSize = 65535;

}  // namespace

int probeRoundTrip(const SocketAddress &host, std::chrono::milliseconds wait) {
    UdpSocket socket = UdpSocket::create(host.family());
    if (!socket.isValid())
        return kProbeFailed;
    if (host.family() == AF_INET6)
        socket.allowIpv4Mapped();

    // The clock starts before the send, so the figure includes the send itself.
    const auto sent = std::chrono::steady_clock::now();
    const auto deadline = sent + wait;
    if (socket.sendTo(kProbeCode.data(), kProbeCode.size(), host) !=
        static_cast<ssize_t>(kProbeCode.size()))
        return kProbeFailed;

    std::vector<uint8_t> buffer(kReceiveBufferSize);
    SocketAddress source;
    for (int received = 0; received < kMaxDatagramsRead; ++received) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out each round from one fixed deadline, so skipped datagrams
        // never stretch the total wait.
        if (left.count() <= 0 || !socket.waitReadable(left))
            break;
        const ssize_t size = socket.receiveFrom(buffer.data(), buffer.size(), source);
        if (size < 0)
            break;
        // Only a datagram exactly kControlCodeLength long that begins with the reply code counts;
        // anything else is read and dropped.
        if (size == static_cast<ssize_t>(kControlCodeLength) &&
            startsWithCode(buffer.data(), kProbeReplyCode))
            return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent)
                                        .count());
    }
    // Reached on timeout, on a receive error, or after 100 other datagrams.
    return kProbeNoAnswer;
}

}  // namespace brindle::relay

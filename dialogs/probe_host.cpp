/*
 * Measures the UDP round trip to one host. One probe code is sent from a fresh socket. Replies are
 * then read in short waits until the socket goes quiet or a cap on datagrams is reached, and the
 * caller's pump runs before each wait.
 */
#include "dialogs/probe_host.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include <QtDebug>

#include "tunnel/control_codes.h"
#include "tunnel/udp_socket.h"

namespace {

constexpr std::chrono::milliseconds kReplyWait{5};
constexpr int kMaxDatagramsRead = 100;
constexpr size_t kReceiveBufferSize = 65535;

}  // namespace

int probeHost(const sockaddr *address, socklen_t length, const std::function<void()> &pump) {
    const brindle::SocketAddress destination = brindle::SocketAddress::fromSockaddr(address, length);
    brindle::UdpSocket socket = brindle::UdpSocket::create(address->sa_family);
    if (!socket.isValid())
        return kProbeFailed;
    if (destination.family() == AF_INET6)
        socket.allowIpv4Mapped();

    // Monotonic, like the engine's latencies: a wall clock set back while
    // waiting must not turn into a negative ping.
    const auto sent = std::chrono::steady_clock::now();
    const brindle::ControlCode &ping = brindle::kProbeCode;
    if (socket.sendTo(ping.data(), ping.size(), destination) !=
        static_cast<ssize_t>(ping.size())) {
        const int error = errno;
        qDebug().nospace() << "Socket error. " << error;
        return kProbeFailed;
    }

    int result = kProbeNoAnswer;
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    brindle::SocketAddress source;
    // Each pass waits at most kReplyWait. The loop ends on the first quiet wait, on a receive
    // error or after kMaxDatagramsRead datagrams, so steady unrelated traffic cannot keep it going
    // forever.
    for (int received = 0; received < kMaxDatagramsRead; ++received) {
        if (pump)
            pump();
        if (!socket.waitReadable(kReplyWait))
            break;
        const ssize_t size = socket.receiveFrom(buffer.data(), buffer.size(), source);
        if (size < 0)
            break;
        if (size == static_cast<ssize_t>(brindle::kControlCodeLength) &&
            brindle::startsWithCode(buffer.data(), brindle::kProbeReplyCode)) {
            // A later matching reply overwrites the time, so the result is measured to the last
            // reply seen within the loop, not the first.
            result = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - sent)
                                          .count());
        }
    }
    return result;
}

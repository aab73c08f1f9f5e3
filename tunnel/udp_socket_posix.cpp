/*
 * Wraps the POSIX UDP calls the engine uses: sendDatagram and UdpSocket::sendTo share one
 * single-send path, while sendBatch and receiveBatch move many datagrams per sendmmsg or recvmmsg
 * call. Receives never block, and waitReadable alone waits, through poll. Methods check that the
 * descriptor is valid and addresses are set first, and give -1, false, 0 or an unset address
 * instead of calling the system. Kernel address storage is turned back into SocketAddress through
 * fromSockaddr.
 */
#include "tunnel/udp_socket.h"

#include <algorithm>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace brindle {

ssize_t sendDatagram(int descriptor, const uint8_t *data, size_t length,
                     const SocketAddress &destination) {
    // A closed descriptor or unset address reports -1, the same as a failed send.
    if (descriptor < 0 || !destination.isSet())
        return -1;
    return ::sendto(descriptor, data, length, 0, destination.data(), destination.length());
}

UdpSocket UdpSocket::create(int family) {
    // Any other family gives the default, invalid socket.
    if (family != AF_INET && family != AF_INET6)
        return UdpSocket();
    return UdpSocket(UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)));
}

bool UdpSocket::allowIpv4Mapped() {
    // IPV6_V6ONLY takes effect only if cleared before bind.
    const int off = 0;
    return ::setsockopt(descriptor(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

bool UdpSocket::bind(const SocketAddress &address) {
    if (!isValid() || !address.isSet())
        return false;
    return ::bind(descriptor(), address.data(), address.length()) == 0;
}

int UdpSocket::enlargeBuffers(int bytes) {
    if (!isValid() || bytes <= 0)
        return 0;
    // The kernel doubles what it is given to account for its bookkeeping.
    const int asked = bytes / 2;
    // The FORCE options pass the system cap but need CAP_NET_ADMIN; when one fails, the plain
    // option is tried, which the kernel clamps to the cap.
    for (auto [forced, plain] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(descriptor(), SOL_SOCKET, forced, &asked, sizeof asked) != 0)
            ::setsockopt(descriptor(), SOL_SOCKET, plain, &asked, sizeof asked);
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    // Only the receive size is read back and reported.
    if (::getsockopt(descriptor(), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return 0;
    return granted;
}

SocketAddress UdpSocket::localAddress() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (!isValid() ||
        ::getsockname(descriptor(), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return SocketAddress();
    return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr *>(&storage), length);
}

ssize_t UdpSocket::sendTo(const uint8_t *data, size_t length,
                          const SocketAddress &destination) const {
    return sendDatagram(descriptor(), data, length, destination);
}

ssize_t UdpSocket::receiveFrom(uint8_t *buffer, size_t capacity, SocketAddress &source) const {
    // Cleared before the validity check so source is unset on every failure path.
    source = SocketAddress();
    if (!isValid())
        return -1;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // recvfrom updates length to the real address size, which fromSockaddr then uses.
    const ssize_t received = ::recvfrom(descriptor(), buffer, capacity, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr *>(&storage), &length);
    if (received >= 0)
        source = SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr *>(&storage), length);
    return received;
}

void UdpSocket::sendBatch(SendBatch &batch) const {
    mmsghdr headers[SendBatch::kEntries];
    iovec parts[SendBatch::kEntries];
    int ready = 0;
    // Entries with unset destinations are left out, so headers are packed and ready can be smaller
    // than batch.count.
    for (int i = 0; i < batch.count; ++i) {
        if (!batch.destination[i]->isSet())
            continue;
        // The const_casts are needed because iovec and msghdr take non-const pointers.
        parts[ready] = {const_cast<uint8_t *>(batch.data[i]), batch.length[i]};
        headers[ready] = {};
        headers[ready].msg_hdr.msg_name = const_cast<sockaddr *>(batch.destination[i]->data());
        headers[ready].msg_hdr.msg_namelen = batch.destination[i]->length();
        headers[ready].msg_hdr.msg_iov = &parts[ready];
        headers[ready].msg_hdr.msg_iovlen = 1;
        ++ready;
    }
    // The batch is emptied even when the socket is invalid and nothing is sent.
    batch.count = 0;
    if (!isValid())
        return;
    int sent = 0;
    // Example: ready is 10 and sendmmsg sends 3, so sent is 3; the next call fails on its first
    // entry, so sent is 4; calls go on until all 10 were tried. A result of 0 or -1 still advances
    // by one, so the loop always ends.
    while (sent < ready) {
        const int result =
            ::sendmmsg(descriptor(), headers + sent, static_cast<unsigned>(ready - sent), 0);
        // The first datagram of the rest failed: it is skipped.
        sent += result > 0 ? result : 1;
    }
}

int UdpSocket::receiveBatch(PacketBatch &batch, int max) const {
    batch.count = 0;
    if (!isValid())
        return -1;
    max = std::min(max, PacketBatch::kSlots);
    mmsghdr headers[PacketBatch::kSlots];
    iovec parts[PacketBatch::kSlots];
    for (int i = 0; i < max; ++i) {
        // Each header points straight into batch.source, so the kernel writes each sender's
        // address there, with msg_namelen starting at the full storage size.
        batch.source[i] = SocketAddress();
        parts[i] = {batch.slot(i), PacketBatch::kSlotBytes};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = batch.source[i].data();
        headers[i].msg_hdr.msg_namelen = SocketAddress::kStorageSize;
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int received =
        ::recvmmsg(descriptor(), headers, static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
    // batch.count stays 0 from the reset above.
    if (received < 0)
        return -1;
    for (int i = 0; i < received; ++i) {
        batch.length[i] = headers[i].msg_len;
        // MSG_TRUNC marks a datagram longer than kSlotBytes that was cut to fit its slot.
        batch.truncated[i] = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    batch.count = received;
    return received;
}

bool UdpSocket::waitReadable(std::chrono::milliseconds timeout) const {
    if (!isValid())
        return false;
    pollfd entry{};
    entry.fd = descriptor();
    entry.events = POLLIN;
    // A negative timeout makes poll wait with no limit.
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    // An error or hangup reported without POLLIN counts as nothing pending.
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace brindle

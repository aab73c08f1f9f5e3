/*
 * Opens a non-blocking packet socket bound to the loopback device. On each take, it reads
 * everything queued and keeps only outgoing IPv4 or IPv6 UDP datagrams from the given source port,
 * recording each one's destination address as 16 bytes, its destination port and its UDP payload.
 * The receive buffer is enlarged at open so that packets queued between takes survive.
 */
#include "fuzz/support/loopback_sniffer.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindle::fuzz {

namespace {

// Both directions of every loopback datagram queue here between two takes;
// a burst of a few hundred must not overflow it.
constexpr int kReceiveBuffer = 16 * 1024 * 1024;

uint16_t bigEndian16(const uint8_t *bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

LoopbackSniffer::~LoopbackSniffer() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool LoopbackSniffer::open(std::string &error) {
    // SOCK_DGRAM strips the link header, so each read starts at the IP header, and sll_protocol
    // says which IP version follows.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) {
        error = std::string("packet socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_ll device{};
    device.sll_family = AF_PACKET;
    device.sll_protocol = htons(ETH_P_ALL);
    device.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (device.sll_ifindex == 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&device), sizeof device) != 0) {
        error = std::string("binding to lo: ") + std::strerror(errno);
        return false;
    }
    const int size = kReceiveBuffer;
    // SO_RCVBUFFORCE needs privilege to go past the system cap; without that privilege, the plain
    // SO_RCVBUF request is made instead, and the kernel may clamp it.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return true;
}

std::vector<SentDatagram> LoopbackSniffer::take(uint16_t sourcePort) {
    std::vector<SentDatagram> sent;
    std::vector<uint8_t> packet(70000);
    // Bounded: the buffer holds far fewer packets than this.
    for (int i = 0; i < 1000000; ++i) {
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = ::recvfrom(fd_, packet.data(), packet.size(), 0,
                                          reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Any receive error ends the take, including EAGAIN on the non-blocking socket once the
        // queue is empty.
        if (length < 0)
            break;
        // Loopback shows each packet leaving and arriving; count it once.
        if (from.sll_pkttype != PACKET_OUTGOING)
            continue;
        const size_t size = static_cast<size_t>(length);
        SentDatagram datagram;
        size_t udp = 0;
        const uint16_t protocol = ntohs(from.sll_protocol);
        if (protocol == ETH_P_IP && size >= 20 && (packet[0] >> 4) == 4) {
            // The header-length nibble counts 32-bit words, so a value of 5 puts the UDP header at
            // byte 20; byte 9 holds the protocol and bytes 16 to 19 the destination.
            udp = static_cast<size_t>(packet[0] & 0x0F) * 4;
            if (packet[9] != IPPROTO_UDP)
                continue;
            // The IPv4 destination is stored as ::ffff:a.b.c.d, matching the mapped form in which
            // IPv6 sockets see IPv4 peers.
            datagram.destination[10] = datagram.destination[11] = 0xFF;
            std::memcpy(&datagram.destination[12], &packet[16], 4);
        } else if (protocol == ETH_P_IPV6 && size >= 40 && (packet[0] >> 4) == 6) {
            // The fixed IPv6 header is 40 bytes and byte 6 is its next-header field, so a packet
            // with extension headers is skipped; bytes 24 to 39 hold the destination.
            udp = 40;
            if (packet[6] != IPPROTO_UDP)
                continue;
            std::memcpy(datagram.destination.data(), &packet[24], 16);
        } else {
            continue;
        }
        if (size < udp + 8 || bigEndian16(&packet[udp]) != sourcePort)
            continue;
        datagram.port = bigEndian16(&packet[udp + 2]);
        datagram.payload.assign(packet.begin() + static_cast<long>(udp + 8),
                                packet.begin() + static_cast<long>(size));
        sent.push_back(std::move(datagram));
    }
    return sent;
}

}  // namespace brindle::fuzz

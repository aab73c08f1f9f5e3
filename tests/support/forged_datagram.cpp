/*
 * Lays an IPv4 header, a UDP header and the payload end to end in one zero-filled buffer, with
 * every multi-byte field in network byte order; fields left at zero, such as both checksums, stay
 * zero.
 */
#include "support/forged_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <algorithm>

namespace brindle::test {

std::vector<uint8_t> forgedDatagram(uint32_t source, uint16_t sourcePort, uint16_t port,
                                    const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto *ip = reinterpret_cast<iphdr *>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    // The whole packet: a 4-byte payload gives 20 + 8 + 4 = 32 bytes.
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
    ip->saddr = htonl(source);
    ip->daddr = htonl(INADDR_LOOPBACK);
    auto *udp = reinterpret_cast<udphdr *>(packet.data() + sizeof(iphdr));
    udp->source = htons(sourcePort);
    udp->dest = htons(port);
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    std::copy(payload.begin(), payload.end(), packet.begin() + sizeof(iphdr) + sizeof(udphdr));
    return packet;
}

}  // namespace brindle::test

#pragma once

#include <cstdint>
#include <vector>

namespace brindle::test {

// An IPv4 packet for a raw socket (IPPROTO_RAW): a UDP datagram with payload
// from any source address to 127.0.0.1. The kernel fills in the IP checksum;
// a UDP checksum of zero means none.
std::vector<uint8_t> forgedDatagram(uint32_t source, uint16_t sourcePort, uint16_t port,
                                    const std::vector<uint8_t> &payload);

}  // namespace brindle::test

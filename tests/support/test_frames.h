#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brindle::test {

// The fields a frame test cares about, at the byte positions of an untagged
// Ethernet II frame carrying IPv4 and UDP. By default the frame is shaped
// like a console's system-link broadcast: IPv4 without options from 0.0.0.1
// to 255.255.255.255 (total length and header checksum right), UDP from and
// to port 3074.
struct FrameSpec {
    std::array<uint8_t, 6> destination{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    std::array<uint8_t, 6> source{{0x00, 0x50, 0xF2, 0x00, 0x00, 0x01}};
    uint16_t etherType = 0x0800;
    uint32_t ipSource = 0x00000001;       // host order
    uint32_t ipDestination = 0xFFFFFFFF;  // host order
    uint8_t protocol = 17;
    uint16_t sourcePort = 3074;
    uint16_t destinationPort = 3074;
    size_t size = 60;
    uint8_t fill = 0xA5;  // payload bytes after the UDP header
};

// Builds the frame from the fields above; fields that lie past `size` are
// left out.
std::vector<uint8_t> makeFrame(const FrameSpec &spec);

}  // namespace brindle::test

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brindle::test {

// The fields a frame test cares about, at the byte positions of an untagged
// Ethernet II frame carrying IPv4. Nothing else about the frame is valid.
struct FrameSpec {
    std::array<uint8_t, 6> source{{0x00, 0x50, 0xF2, 0x00, 0x00, 0x01}};
    uint16_t etherType = 0x0800;
    uint32_t ipSource = 0x00000001;       // host order
    uint32_t ipDestination = 0xFFFFFFFF;  // host order
    size_t size = 60;
    uint8_t fill = 0xA5;  // payload bytes after the addresses
};

// Builds the frame: broadcast destination, then the fields above; fields
// that lie past `size` are left out.
std::vector<uint8_t> makeFrame(const FrameSpec &spec);

}  // namespace brindle::test

#pragma once

// The system-link frame test, shared by capture, the datagram classifier and
// the tools without pulling in the capture interface.

#include <cstddef>
#include <cstdint>

namespace brindle {

// Frames must be longer than this to be relayed.
constexpr size_t kMinFrameExclusive = 37;

// True when the IPv4 source (bytes 26..29) or destination (30..33) address is
// 0.0.0.1. The caller guarantees the frame has more than 37 bytes.
inline bool isSystemLinkFrame(const uint8_t *frame) {
    const auto isOne = [](const uint8_t *address) {
        return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 1;
    };
    return isOne(frame + 26) || isOne(frame + 30);
}

}  // namespace brindle

/*
 * Builds a fixed-size Ethernet II, IPv4 and UDP frame from a FrameSpec, writing each field through
 * putByte so a short frame just loses the fields past its end.
 */
#include "support/test_frames.h"

#include <algorithm>

namespace brindle::test {

namespace {

// Writes past the end are dropped rather than growing the frame.
void putByte(std::vector<uint8_t> &frame, size_t at, uint8_t value) {
    if (at < frame.size()) {
        frame[at] = value;
    }
}

void putBigEndian(std::vector<uint8_t> &frame, size_t at, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        putByte(frame, at + i, static_cast<uint8_t>(value >> (8 * (bytes - 1 - i))));
    }
}

}  // namespace

std::vector<uint8_t> makeFrame(const FrameSpec &spec) {
    std::vector<uint8_t> frame(spec.size, spec.fill);
    for (size_t i = 0; i < 6; ++i) {
        putByte(frame, i, spec.destination[i]);
        putByte(frame, 6 + i, spec.source[i]);
    }
    putBigEndian(frame, 12, spec.etherType, 2);
    // IPv4 header (no options), then UDP; lengths cover the rest of the
    // frame, as a console's do.
    const size_t ipLength = spec.size > 14 ? std::min<size_t>(spec.size - 14, 0xFFFF) : 0;
    for (size_t i = 14; i < 34; ++i)
        putByte(frame, i, 0);
    putByte(frame, 14, 0x45);
    putBigEndian(frame, 16, static_cast<uint32_t>(ipLength), 2);
    putByte(frame, 22, 64);
    putByte(frame, 23, spec.protocol);
    putBigEndian(frame, 26, spec.ipSource, 4);
    putBigEndian(frame, 30, spec.ipDestination, 4);
    // Summed over the header while the checksum bytes 24 and 25 are still zero, with carries
    // folded back into 16 bits before the one's complement.
    if (frame.size() >= 34) {
        uint32_t sum = 0;
        for (size_t i = 14; i < 34; i += 2)
            sum += static_cast<uint32_t>(frame[i] << 8 | frame[i + 1]);
        while (sum > 0xFFFF)
            sum = (sum & 0xFFFF) + (sum >> 16);
        putBigEndian(frame, 24, ~sum & 0xFFFF, 2);
    }
    putBigEndian(frame, 34, spec.sourcePort, 2);
    putBigEndian(frame, 36, spec.destinationPort, 2);
    putBigEndian(frame, 38, static_cast<uint32_t>(ipLength >= 20 ? ipLength - 20 : 0), 2);
    putBigEndian(frame, 40, 0, 2);
    return frame;
}

}  // namespace brindle::test

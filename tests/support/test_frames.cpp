#include "support/test_frames.h"

namespace brindle::test {

namespace {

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
        putByte(frame, i, 0xFF);
        putByte(frame, 6 + i, spec.source[i]);
    }
    putBigEndian(frame, 12, spec.etherType, 2);
    putByte(frame, 14, 0x45);
    putBigEndian(frame, 26, spec.ipSource, 4);
    putBigEndian(frame, 30, spec.ipDestination, 4);
    return frame;
}

}  // namespace brindle::test

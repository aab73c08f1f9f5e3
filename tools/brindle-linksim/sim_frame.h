#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brindle::linksim {

// A simulated system-link frame: Ethernet II to broadcast (or, once the
// consoles know each other, to one console), IPv4 from 0.0.0.1 to
// 255.255.255.255, UDP from and to port 3074, then a payload of
// magic, run id, sequence number, frame count and send time, padded with
// zeros to the frame size.
constexpr uint16_t kSystemLinkPort = 3074;
constexpr size_t kHeadersSize = 14 + 20 + 8;
constexpr size_t kPayloadFieldsSize = 4 + 4 + 4 + 4 + 8;
constexpr size_t kMinFrameSize = kHeadersSize + kPayloadFieldsSize;
constexpr size_t kMaxFrameSize = 65535;

using HardwareAddress = std::array<uint8_t, 6>;

struct SimFrame {
    HardwareAddress destination{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    HardwareAddress source{};
    uint32_t runId = 0;
    uint32_t sequence = 0;
    uint32_t count = 0;       // frames in the run; sequence < count
    uint64_t sendTimeNs = 0;  // wall clock, nanoseconds since 1970
};

// Writes a frame of `size` bytes into `buffer`. False, writing nothing,
// when size is outside kMinFrameSize..kMaxFrameSize or the capacity is short.
bool buildSimFrame(const SimFrame &frame, uint8_t *buffer, size_t capacity, size_t size);

// Rewrites only the sequence number and send time of a frame that
// buildSimFrame wrote: the IPv4 checksum does not cover them and the UDP
// checksum is left out, so nothing else changes from frame to frame.
void stampSimFrame(uint8_t *frame, uint32_t sequence, uint64_t sendTimeNs);

// Writes a system-link frame of kMinFrameSize bytes that is no simulated
// frame of any run: what a console that is only listening sends now and then,
// so that an emulator endpoint learns where it is. False when capacity is
// short.
bool buildPresenceFrame(const HardwareAddress &source, uint8_t *buffer, size_t capacity);

// The fields of a simulated frame, or nothing when the bytes are anything
// else (another kind of frame, a truncated one, a bad length or magic).
std::optional<SimFrame> parseSimFrame(const uint8_t *data, size_t size);

// "00:50:F2:1A:2B:3C" (or with '-') to bytes.
std::optional<HardwareAddress> parseHardwareAddress(const char *text);

}  // namespace brindle::linksim

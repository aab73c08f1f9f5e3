/*
 * Builds, restamps and parses the simulated system-link frames and reads hardware addresses.
 * buildSimFrame lays out Ethernet, IPv4 and UDP headers and the payload fields at fixed offsets,
 * with all multi-byte fields big-endian through the put helpers. A sender builds one frame and
 * then only calls stampSimFrame per frame, since no checksum covers the sequence or time.
 * parseSimFrame reads the same offsets back and rejects anything whose headers, magic, lengths or
 * sequence do not fit.
 */
#include "sim_frame.h"

#include <cctype>
#include <cstring>

namespace brindle::linksim {

namespace {

constexpr uint32_t kMagic = 0x424C4E4B;          // "BLNK"
constexpr uint32_t kPresenceMagic = 0x424C4E50;  // "BLNP"
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kTimeToLive = 64;
constexpr uint32_t kConsoleAddress = 0x00000001;
constexpr uint32_t kBroadcastAddress = 0xFFFFFFFF;

// Fixed offsets: payload at 42, run id at 46, sequence at 50, count at 54 and an 8-byte send time
// at 58, ending at 66, which is kMinFrameSize.
constexpr size_t kIpOffset = 14;
constexpr size_t kUdpOffset = kIpOffset + 20;
constexpr size_t kPayloadOffset = kUdpOffset + 8;
constexpr size_t kRunIdOffset = kPayloadOffset + 4;
constexpr size_t kSequenceOffset = kPayloadOffset + 8;
constexpr size_t kCountOffset = kPayloadOffset + 12;
constexpr size_t kTimeOffset = kPayloadOffset + 16;

// Writes network byte order: 0x0C02 becomes bytes 0x0C, 0x02.
void put16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t *at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value >> 16));
    put16(at + 2, static_cast<uint16_t>(value));
}

void put64(uint8_t *at, uint64_t value) {
    put32(at, static_cast<uint32_t>(value >> 32));
    put32(at + 4, static_cast<uint32_t>(value));
}

uint16_t get16(const uint8_t *at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

uint32_t get32(const uint8_t *at) {
    return (uint32_t{get16(at)} << 16) | get16(at + 2);
}

uint64_t get64(const uint8_t *at) {
    return (uint64_t{get32(at)} << 32) | get32(at + 4);
}

// The one's-complement sum of the ten 16-bit header words; the checksum field must still be zero
// when this runs. Folding carries: a sum of 0x12345 becomes 0x2345 + 1 = 0x2346, and its
// complement 0xDCB9 is returned.
uint16_t ipv4Checksum(const uint8_t *header) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) {
        sum += get16(header + i);
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Accepts either case; returns -1 for anything that is not a hexadecimal digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const int lower = std::tolower(static_cast<unsigned char>(c));
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

}  // namespace

bool buildSimFrame(const SimFrame &frame, uint8_t *buffer, size_t capacity, size_t size) {
    if (size < kMinFrameSize || size > kMaxFrameSize || size > capacity) {
        return false;
    }
    // Zeroing first gives the zero padding, the zero IP identification and flags, and the zero
    // checksum field the checksum needs.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, frame.destination.data(), frame.destination.size());
    std::memcpy(buffer + 6, frame.source.data(), frame.source.size());
    put16(buffer + 12, kTypeIpv4);

    uint8_t *ip = buffer + kIpOffset;
    ip[0] = 0x45;
    // IP total length covers everything after the Ethernet header: a 300-byte frame gives 286, and
    // the UDP length below 266.
    put16(ip + 2, static_cast<uint16_t>(size - kIpOffset));
    ip[8] = kTimeToLive;
    ip[9] = kProtocolUdp;
    put32(ip + 12, kConsoleAddress);
    put32(ip + 16, kBroadcastAddress);
    // Computed last, once every other header field is in place.
    put16(ip + 10, ipv4Checksum(ip));

    uint8_t *udp = buffer + kUdpOffset;
    put16(udp, kSystemLinkPort);
    put16(udp + 2, kSystemLinkPort);
    put16(udp + 4, static_cast<uint16_t>(size - kUdpOffset));
    // A zero UDP checksum means "none" in IPv4, so stamping needs no update.

    put32(buffer + kPayloadOffset, kMagic);
    put32(buffer + kRunIdOffset, frame.runId);
    put32(buffer + kCountOffset, frame.count);
    stampSimFrame(buffer, frame.sequence, frame.sendTimeNs);
    return true;
}

// Run id, sequence and send time stay zero and count is 1, so the frame passes every length check;
// only its magic differs.
bool buildPresenceFrame(const HardwareAddress &source, uint8_t *buffer, size_t capacity) {
    SimFrame fields;
    fields.source = source;
    fields.count = 1;
    if (!buildSimFrame(fields, buffer, capacity, kMinFrameSize)) {
        return false;
    }
    // The magic is swapped after building, so parseSimFrame's magic check turns the frame away
    // from any run's statistics.
    put32(buffer + kPayloadOffset, kPresenceMagic);
    return true;
}

void stampSimFrame(uint8_t *frame, uint32_t sequence, uint64_t sendTimeNs) {
    put32(frame + kSequenceOffset, sequence);
    put64(frame + kTimeOffset, sendTimeNs);
}

std::optional<SimFrame> parseSimFrame(const uint8_t *data, size_t size) {
    if (data == nullptr || size < kMinFrameSize) {
        return std::nullopt;
    }
    const uint8_t *ip = data + kIpOffset;
    const uint8_t *udp = data + kUdpOffset;
    // Neither the destination hardware address nor the destination IP is checked, so unicast and
    // broadcast frames both parse.
    if (get16(data + 12) != kTypeIpv4 || ip[0] != 0x45 || ip[9] != kProtocolUdp ||
        get32(ip + 12) != kConsoleAddress || get16(udp) != kSystemLinkPort ||
        get16(udp + 2) != kSystemLinkPort || get32(data + kPayloadOffset) != kMagic) {
        return std::nullopt;
    }
    // The lengths must agree with what arrived; a frame cut short on the
    // way (or padded by a device) shows up here.
    const size_t ipLength = get16(ip + 2);
    // A frame longer than its IP length is accepted as padding: a 300-byte frame padded to 310
    // keeps IP length 286 and passes, while one cut to 290 fails.
    if (ipLength + kIpOffset > size || ipLength < kMinFrameSize - kIpOffset ||
        get16(udp + 4) != ipLength - 20) {
        return std::nullopt;
    }
    SimFrame frame;
    std::memcpy(frame.source.data(), data + 6, frame.source.size());
    frame.runId = get32(data + kRunIdOffset);
    frame.sequence = get32(data + kSequenceOffset);
    frame.count = get32(data + kCountOffset);
    frame.sendTimeNs = get64(data + kTimeOffset);
    // Also rejects a count of 0, so every parsed frame has a sequence that fits its run.
    if (frame.sequence >= frame.count) {
        return std::nullopt;
    }
    return frame;
}

// Exactly 17 characters: six pairs at offsets 0, 3, ... 15 with a separator after each but the
// last; ':' and '-' may be mixed.
std::optional<HardwareAddress> parseHardwareAddress(const char *text) {
    if (text == nullptr || std::strlen(text) != 17) {
        return std::nullopt;
    }
    HardwareAddress address{};
    for (size_t i = 0; i < address.size(); ++i) {
        const char *pair = text + i * 3;
        const int high = hexValue(pair[0]);
        const int low = hexValue(pair[1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        if (i + 1 < address.size() && pair[2] != ':' && pair[2] != '-') {
            return std::nullopt;
        }
        address[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return address;
}

}  // namespace brindle::linksim

#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace brindle {

// An Ethernet hardware address in wire order. Equality only: there is no
// meaningful order between consoles.
struct MacAddress {
    std::array<uint8_t, 6> bytes{};

    static MacAddress fromBytes(const uint8_t *six) {
        MacAddress mac;
        std::memcpy(mac.bytes.data(), six, 6);
        return mac;
    }

    // The source address of an Ethernet frame (bytes 6 to 11). The caller
    // guarantees the frame has at least 12 bytes.
    static MacAddress sourceOf(const uint8_t *frame) { return fromBytes(frame + 6); }

    friend bool operator==(const MacAddress &a, const MacAddress &b) { return a.bytes == b.bytes; }
    friend bool operator!=(const MacAddress &a, const MacAddress &b) { return !(a == b); }
};

}  // namespace brindle

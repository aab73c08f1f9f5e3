#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brindle {

// The master server's request that a host open its NAT towards a joining
// client: "bnat" followed by a host text, one space and a decimal port.
struct BnatRequest {
    std::string host;  // at most 63 bytes, never containing a zero byte
    uint16_t port = 0; // 1 to 65535
};

// The space must lie within the first 64 bytes after the tag.
constexpr size_t kBnatHostScanLimit = 64;

// Parses a whole datagram, tag included. Nothing when the tag is not "bnat",
// a zero byte or the end comes before the space, no space lies within the
// scan limit, or the port is not 1 to 65535. Anything after the port's digits
// is ignored.
std::optional<BnatRequest> parseBnat(const uint8_t *data, size_t size);

}  // namespace brindle

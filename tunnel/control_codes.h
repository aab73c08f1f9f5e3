#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brindle {

// A peer control code: four bytes in wire order, compared bytewise so that
// the host's byte order never matters.
using ControlCode = std::array<uint8_t, 4>;

constexpr size_t kControlCodeLength = 4;

constexpr ControlCode kHelloCode{0x01, 0x23, 0x45, 0x67};
constexpr ControlCode kWelcomeCode{0x89, 0xAB, 0xCD, 0xEF};
constexpr ControlCode kPingCode{'p', 'i', 'n', 'g'};
constexpr ControlCode kAcknowledgeCode{'a', 'c', 'k', 'n'};
constexpr ControlCode kCoolCode{'c', 'o', 'o', 'l'};
constexpr ControlCode kMaxPingCode{'M', 'x', 'P', 'g'};
constexpr ControlCode kDoneCode{'d', 'o', 'n', 'e'};
constexpr ControlCode kProbeCode{'P', 'I', 'N', 'G'};
constexpr ControlCode kProbeReplyCode{'P', 'O', 'N', 'G'};
constexpr ControlCode kNickTag{'n', 'i', 'c', 'k'};
constexpr ControlCode kBnatTag{'b', 'n', 'a', 't'};

// The caller guarantees at least four readable bytes.
inline bool startsWithCode(const uint8_t *data, const ControlCode &code) {
    return std::memcmp(data, code.data(), code.size()) == 0;
}

}  // namespace brindle

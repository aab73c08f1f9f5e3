#pragma once

// The engine's protocol limits, which the front ends check their fields
// against as well.

#include <cstddef>

namespace brindle {

// Nickname bytes a "nick" datagram carries; longer texts are cut.
constexpr size_t kNicknameMaxLength = 16;
// Channel names the master server leases: "#" and up to 15 characters.
constexpr size_t kChannelMaxLength = 16;
constexpr size_t kCodeMaxLength = 42;

}  // namespace brindle

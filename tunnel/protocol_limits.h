#pragma once

// The engine's protocol limits (the channel and code limits are the master
// server's), which the front ends check their fields
// against as well.

#include <cstddef>

#include "common/master_protocol.h"

namespace brindle {

// Nickname bytes a "nick" datagram carries; longer texts are cut.
constexpr size_t kNicknameMaxLength = 16;

}  // namespace brindle

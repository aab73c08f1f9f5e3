#pragma once

// Rules for the two texts a client owns a channel with.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/master_protocol.h"

namespace brindle::server {

// 1 to 16 bytes, none of them blank, control or ";" (";" ends a record of the
// channel list, so such a name could not be listed).
bool isValidChannelName(std::string_view name);

// 1 to 42 bytes, none of them blank or control.
bool isValidCode(std::string_view code);

// The key a channel is stored under: names compare without regard to case,
// in ASCII and in the Latin-1 letters, because clients lower-case what users
// type while hosts announce the name as it was leased.
std::string foldChannelName(std::string_view name);

}  // namespace brindle::server

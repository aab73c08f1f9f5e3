#pragma once

// The texts of the two UDP announcements the engine sends the master server
// through its own socket, in the words of common/master_protocol.h.

#include <cstddef>

#include "common/master_protocol.h"

namespace brindle {

// The longest announcement the server reads, and a terminator.
constexpr size_t kAnnouncementBufferSize = kAnnouncementMaxSize + 1;

// Formats "host <channel> <code> -public <0|1> -players <n>" into buffer.
// Returns the text length (no terminator is counted), or 0 when it would not
// fit the buffer.
size_t formatHostAnnouncement(char *buffer, size_t capacity, const char *channel, const char *code,
                              bool hidden, unsigned players);

// Formats "join <text>". Returns the text length, or 0 when it would not fit
// (such an announcement is not sent rather than cut).
size_t formatJoinAnnouncement(char *buffer, size_t capacity, const char *text);

}  // namespace brindle

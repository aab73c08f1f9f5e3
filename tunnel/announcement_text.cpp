/*
 * Builds the host and join announcement texts in the caller's buffer, all or nothing. formatWhole
 * zeroes the buffer before formatting and again on overflow, so a text that does not fit leaves an
 * empty string and a result of 0.
 */
#include "tunnel/announcement_text.h"

#include <cstdio>
#include <cstring>

namespace brindle {

namespace {

// snprintf that reports a text not fitting capacity as 0 instead of cutting it.
template <typename... Args>
size_t formatWhole(char *buffer, size_t capacity, const char *format, Args... args) {
    if (!buffer || capacity == 0)
        return 0;
    std::memset(buffer, 0, capacity);
    const int written = std::snprintf(buffer, capacity, format, args...);
    // snprintf counts the text without its terminator. With capacity 10, a 10-character text gives
    // 10 >= 10 and is refused, because only 9 characters fit.
    if (written < 0 || static_cast<size_t>(written) >= capacity) {
        std::memset(buffer, 0, capacity);
        return 0;
    }
    return static_cast<size_t>(written);
}

}  // namespace

size_t formatHostAnnouncement(char *buffer, size_t capacity, const char *channel, const char *code,
                              bool hidden, unsigned players) {
    // A null channel or code returns 0 without touching the buffer.
    if (!channel || !code)
        return 0;
    // One blank (kAnnounceBlank) between fields.
    return formatWhole(buffer, capacity, "%s %s %s %s %s %s %u", kAnnounceHost, channel, code,
                       kAnnouncePublic, hidden ? kAnnounceHidden : kAnnounceListed,
                       kAnnouncePlayers, players);
}

size_t formatJoinAnnouncement(char *buffer, size_t capacity, const char *text) {
    if (!text)
        return 0;
    return formatWhole(buffer, capacity, "%s %s", kAnnounceJoin, text);
}

}  // namespace brindle

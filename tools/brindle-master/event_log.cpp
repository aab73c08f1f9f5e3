/*
 * Writes time-stamped lines to a FILE and limits them per event kind. printable escapes client
 * text before it goes into a line. writeThrottled keeps one window per kind, writes at most
 * kLogLinesPerInterval lines in it and counts the rest, then adds that count to the next line
 * written for the kind.
 */
#include "event_log.h"

#include <ctime>

namespace brindle::server {

std::string printable(std::string_view text, size_t maxLength) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    for (size_t i = 0; i < text.size() && i < maxLength; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Blank and backslash are escaped as well, so "a b" becomes "a\x20b" and any "\x" in the
        // output marks an escape.
        if (byte > 0x20 && byte < 0x7F && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xF];
        }
    }
    // maxLength counts input bytes, so one escaped byte takes four output characters.
    if (text.size() > maxLength)
        shown += "...";
    return shown;
}

void EventLog::write(const std::string &line) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32] = {};
    // If gmtime_r fails, the line is still written with a blank stamp.
    if (gmtime_r(&now, &utc) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(out_, "%s brindle-master: %s\n", stamp, line.c_str());
    // Each line is flushed at once, so it reaches the file even if the process dies right after.
    std::fflush(out_);
}

void EventLog::writeThrottled(EventKind kind, const std::string &line, SteadyTime now) {
    Throttle &throttle = throttles_[static_cast<size_t>(kind)];
    // A window opens at the first line of its kind and lasts 10 s from then. With 25 lines in one
    // window, 20 are written and 5 are counted. The count carries over windows until the next
    // written line for that kind reports "(5 more ...)".
    if (!throttle.started || now - throttle.windowStart >= kLogThrottleInterval) {
        throttle.started = true;
        throttle.windowStart = now;
        throttle.written = 0;
    }
    if (throttle.written >= kLogLinesPerInterval) {
        ++throttle.suppressed;
        return;
    }
    ++throttle.written;
    std::string text = line;
    if (throttle.suppressed > 0)
        text += " (" + std::to_string(throttle.suppressed) + " more like this were not logged)";
    throttle.suppressed = 0;
    write(text);
}

}  // namespace brindle::server

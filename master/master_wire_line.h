#pragma once

// Collects one reply line from the master server byte by byte, so that the
// socket loop and the table tests share the same rules.

#include <cstddef>

namespace brindle {

class ReplyLineReader {
public:
    enum class Step { More, Complete, TooLong };

    // The line is stored into buffer, never more than capacity bytes and
    // without a terminator.
    ReplyLineReader(char *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // CR or LF ends the line. The line is too long once capacity bytes are
    // stored, even if a line end would have come next.
    Step feed(char byte);
    size_t length() const { return length_; }

private:
    char *buffer_;
    size_t capacity_;
    size_t length_ = 0;
};

// Runs a whole reply through a ReplyLineReader: Complete, TooLong, or More
// when the data ends before the line does.
ReplyLineReader::Step readReplyLine(const char *data, size_t size, char *buffer, size_t capacity,
                                    size_t *length);

}  // namespace brindle

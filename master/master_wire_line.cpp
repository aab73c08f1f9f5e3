/*
 * Stores reply bytes up to the first CR or LF into a caller's buffer, and refuses the line once it
 * fills capacity.
 */
#include "master/master_wire_line.h"

namespace brindle {

ReplyLineReader::Step ReplyLineReader::feed(char byte) {
    if (byte == '\r' || byte == '\n')
        return Step::Complete;
    if (length_ >= capacity_)
        return Step::TooLong;
    buffer_[length_++] = byte;
    // With capacity 3, "abc\n" is TooLong at the third byte, before the LF is seen. With capacity
    // 0, the first non-line-end byte is TooLong.
    return length_ == capacity_ ? Step::TooLong : Step::More;
}

ReplyLineReader::Step readReplyLine(const char *data, size_t size, char *buffer, size_t capacity,
                                    size_t *length) {
    ReplyLineReader reader(buffer, capacity);
    ReplyLineReader::Step step = ReplyLineReader::Step::More;
    // Stops at the first step other than More, so bytes after the line end are never fed.
    for (size_t i = 0; i < size && step == ReplyLineReader::Step::More; ++i)
        step = reader.feed(data[i]);
    if (length)
        *length = reader.length();
    return step;
}

}  // namespace brindle

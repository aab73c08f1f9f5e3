#pragma once

// Reads the "list-channels" reply: records "<name> <count>;" up to the line end.

#include <cstddef>
#include <vector>

#include "master/master_wire.h"

namespace brindle {

// A server could stream records forever; beyond these bounds the list is
// refused as too long rather than grown without end.
constexpr size_t kMaxListedChannels = 8192;
constexpr size_t kMaxChannelListBytes = 1 << 20;

class ChannelListReader {
public:
    enum class Step { More, Complete, TooLong };

    explicit ChannelListReader(std::vector<ChannelListEntry> &entries) : entries_(entries) {}

    // CR or LF completes the list and drops an unterminated last record; ";"
    // closes a record; a record of more than kChannelRecordCapacity
    // characters, and a list beyond the bounds above, is too long.
    Step feed(char byte);

private:
    std::vector<ChannelListEntry> &entries_;
    char record_[kChannelRecordCapacity] = {};
    size_t length_ = 0;
    size_t fed_ = 0;
    size_t appended_ = 0;
};

// One record without its ";". The name is the text before the first blank
// (cut to 31 characters), the count the digits right after it (0 when there
// are none); anything after them is ignored. False, and entry untouched, when
// the record has no blank.
bool parseChannelRecord(const char *record, size_t length, ChannelListEntry *entry);

// Runs a whole reply through a ChannelListReader.
ChannelListReader::Step readChannelList(const char *data, size_t size,
                                        std::vector<ChannelListEntry> &entries);

}  // namespace brindle

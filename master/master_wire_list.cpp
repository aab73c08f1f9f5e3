/*
 * Turns the list-channels reply into ChannelListEntry values appended to a caller's vector. feed
 * gathers bytes into ";"-ended records in a fixed buffer, parseChannelRecord turns each record
 * into a name and a count, and a line end finishes the list.
 */
#include "master/master_wire_list.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace brindle {

ChannelListReader::Step ChannelListReader::feed(char byte) {
    if (byte == '\r' || byte == '\n')
        return Step::Complete;
    // fed_ counts every byte except line ends, so the byte bound holds across all records.
    if (++fed_ > kMaxChannelListBytes)
        return Step::TooLong;
    if (byte == ';') {
        ChannelListEntry entry;
        // Empty records and records without a blank are skipped, not refused. Only records that
        // parse count toward kMaxListedChannels.
        if (length_ > 0 && parseChannelRecord(record_, length_, &entry)) {
            if (appended_ >= kMaxListedChannels)
                return Step::TooLong;
            entries_.push_back(entry);
            ++appended_;
        }
        length_ = 0;
        return Step::More;
    }
    // record_ holds no terminator, so its whole capacity is usable; one more character is refused.
    if (length_ >= kChannelRecordCapacity)
        return Step::TooLong;
    record_[length_++] = byte;
    return Step::More;
}

bool parseChannelRecord(const char *record, size_t length, ChannelListEntry *entry) {
    const void *blank = std::memchr(record, ' ', length);
    if (!blank)
        return false;
    const size_t nameLength = static_cast<size_t>(static_cast<const char *>(blank) - record);
    ChannelListEntry parsed;
    // The name is cut to leave the zeroed last byte as its terminator.
    std::memcpy(parsed.name, record,
                nameLength < kChannelNameSize - 1 ? nameLength : kChannelNameSize - 1);
    constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
    int64_t count = 0;
    // For example, "lobby 12x" gives count 12. A count past INT32_MAX stays at that maximum.
    for (size_t i = nameLength + 1; i < length && record[i] >= '0' && record[i] <= '9'; ++i) {
        count = count * 10 + (record[i] - '0');
        if (count > kMaxCount)
            count = kMaxCount;  // saturate instead of wrapping
    }
    parsed.clients = static_cast<int32_t>(count);
    *entry = parsed;
    return true;
}

ChannelListReader::Step readChannelList(const char *data, size_t size,
                                        std::vector<ChannelListEntry> &entries) {
    ChannelListReader reader(entries);
    ChannelListReader::Step step = ChannelListReader::Step::More;
    for (size_t i = 0; i < size && step == ChannelListReader::Step::More; ++i)
        step = reader.feed(data[i]);
    return step;
}

}  // namespace brindle

/*
 * Finds the end of the one request line, then turns the line into a Request by matching its first
 * blank-separated field against a table of request words. Each table entry also holds the field
 * count it expects. A matching word sets the kind even when its arguments then fail, so the caller
 * can tell a known word with bad arguments from an unknown word.
 */
#include "request.h"

#include <vector>

#include "channel_name.h"
#include "text_fields.h"

namespace brindle::server {
namespace {

struct Word {
    std::string_view text;
    RequestKind kind;
    size_t fields;  // the word included
};

constexpr Word kWords[] = {
    {kRequestLeaseChannel, RequestKind::LeaseChannel, 3},
    {kRequestVerifyChannel, RequestKind::VerifyChannel, 3},
    {kRequestReleaseChannel, RequestKind::ReleaseChannel, 3},
    {kRequestLookupChannel, RequestKind::LookupChannel, 2},
    {kRequestGetIp, RequestKind::GetIp, 1},
    {kRequestListChannels, RequestKind::ListChannels, 1},
};

}  // namespace

LineScan scanRequestLine(const uint8_t *data, size_t size, size_t maxLength) {
    // Only the first maxLength bytes are searched. With 10 bytes received and maxLength 4, a CR at
    // byte 6 is never seen.
    const size_t limit = size < maxLength ? size : maxLength;
    for (size_t i = 0; i < limit; ++i) {
        if (data[i] == '\r' || data[i] == '\n')
            return {LineStatus::Complete, i};
    }
    // No line end yet. With maxLength 4, four or more bytes without CR or LF are TooLong, while
    // three bytes wait for more.
    return {size >= maxLength ? LineStatus::TooLong : LineStatus::Incomplete, 0};
}

Request parseRequest(std::string_view line) {
    Request request;
    // splitAtBlanks gives at least one field, even for an empty line, so front() always has
    // something to compare.
    const std::vector<std::string_view> fields = splitAtBlanks(line);
    for (const Word &word : kWords) {
        if (fields.front() != word.text)
            continue;
        request.kind = word.kind;
        // A wrong field count keeps the matched kind but leaves argumentsValid false; a look-up
        // with three fields where two are wanted is one case.
        if (fields.size() != word.fields)
            return request;
        if (word.fields >= 2) {
            request.channel = std::string(fields[1]);
            if (!isValidChannelName(request.channel))
                return request;
        }
        if (word.fields == 3)
            request.code = std::string(fields[2]);
        request.argumentsValid = true;
        return request;
    }
    return request;
}

}  // namespace brindle::server

#pragma once

// The TCP request line: one per connection, ended by CR LF (a lone CR or LF
// is taken too).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/master_protocol.h"

namespace brindle::server {

enum class LineStatus { Incomplete, Complete, TooLong };

struct LineScan {
    LineStatus status = LineStatus::Incomplete;
    size_t length = 0;  // bytes before the line end when Complete
};

// Looks for the line end in the bytes received so far. TooLong once
// maxLength bytes hold no CR or LF.
LineScan scanRequestLine(const uint8_t *data, size_t size,
                         size_t maxLength = kMasterRequestMaxLine);

enum class RequestKind {
    LeaseChannel,
    VerifyChannel,
    ReleaseChannel,
    LookupChannel,
    GetIp,
    ListChannels,
    Unknown,
};

struct Request {
    RequestKind kind = RequestKind::Unknown;
    std::string channel;
    std::string code;
    // The word had its number of arguments and the channel name is valid.
    // The code is judged by whoever uses it: an empty or odd code simply
    // owns nothing.
    bool argumentsValid = false;
};

// Splits the line (without its line end) at single blanks, so an empty code
// ("verify-channel #lan ") is an empty argument, not a missing one.
Request parseRequest(std::string_view line);

}  // namespace brindle::server

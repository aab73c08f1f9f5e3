#pragma once

// The text state file of older versions, read once to import its leases: a
// header line, then one lease per line: "<name> <code> <last use,
// milliseconds since 1970>".

#include <cstddef>
#include <string>
#include <string_view>

#include "instant.h"
#include "lease_store.h"

namespace brindle::server {

// A state file larger than this is not read: no cap on channels needs it.
constexpr size_t kMaxStateFileBytes = 64 * 1024 * 1024;

enum class TextStateFile {
    NotThere,  // no file, or one that is not in the text format
    Read,
    Unreadable,  // a text state file that could not be read whole
};

// Reads path when it holds a text state file.
TextStateFile readTextStateFile(const std::string &path, std::string *text, std::string *error);

struct TextLoadReport {
    size_t restored = 0;
    size_t skipped = 0;  // damaged, duplicate, expired or over the cap
};

// Reads text line by line into store; damaged lines are counted and skipped.
// Leases of the text format were in use, so they come in confirmed.
TextLoadReport parseLeases(std::string_view text, LeaseStore &store, WallTime now);

}  // namespace brindle::server

#pragma once

// The leases on disk, so that channel ownership survives a restart. A
// header line, then one lease per line: "<name> <code> <last use,
// milliseconds since 1970>".
// Saving writes a temporary file beside it, syncs it and renames it over the
// old one, so a crash leaves either the old or the new file, never half.

#include <cstddef>
#include <string>
#include <string_view>

#include "instant.h"
#include "lease_store.h"

namespace brindle::server {

// A state file larger than this is not read: no cap on channels needs it.
constexpr size_t kMaxStateFileBytes = 64 * 1024 * 1024;

enum class LoadResult { Loaded, Missing, Failed };

struct LoadReport {
    LoadResult result = LoadResult::Failed;
    size_t restored = 0;
    size_t skipped = 0;  // damaged, duplicate, expired or over the cap
    std::string error;
};

class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}

    const std::string &path() const { return path_; }

    // Adds the file's leases to store. Missing is not an error: a first start
    // has no file yet.
    LoadReport load(LeaseStore &store, WallTime now) const;
    // False with the reason in error; the old file is then untouched.
    [[nodiscard]] bool save(const LeaseStore &store, std::string *error) const;

private:
    std::string path_;
};

// The file's text for the leases in store.
std::string formatLeases(const LeaseStore &store);
// Reads text line by line into store; damaged lines are counted and skipped.
LoadReport parseLeases(std::string_view text, LeaseStore &store, WallTime now);

}  // namespace brindle::server

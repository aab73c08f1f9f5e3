#pragma once

// The leases on disk in SQLite, so that channel ownership survives a
// restart and a crash: write-ahead log, and every change of owner in its
// own small transaction synced to disk before the owner hears "ok". Last
// uses are written in batches. Codes are stored only as salted hashes.

#include <memory>
#include <optional>
#include <string>

#include "lease_journal.h"
#include "lease_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brindle::server {

struct LoadReport {
    size_t restored = 0;
    size_t skipped = 0;  // damaged, expired, repeated or over the cap
};

class LeaseDatabase : public LeaseJournal {
public:
    // Opens or creates the database; on failure error says why.
    static std::unique_ptr<LeaseDatabase> open(const std::string &path, std::string *error);
    ~LeaseDatabase() override;
    LeaseDatabase(const LeaseDatabase &) = delete;
    LeaseDatabase &operator=(const LeaseDatabase &) = delete;

    // Adds every stored lease that is still live to store.
    [[nodiscard]] bool load(LeaseStore &store, WallTime now, LoadReport *report,
                            std::string *error);
    // Writes all of store's leases in one transaction (for an import).
    [[nodiscard]] bool putAll(const LeaseStore &store, std::string *error);

    bool put(const Lease &lease) override;
    bool remove(const std::vector<std::string> &names) override;
    bool touch(const std::vector<std::pair<std::string, WallTime>> &uses) override;

    const std::string &lastError() const { return lastError_; }

private:
    explicit LeaseDatabase(sqlite3 *db) : db_(db) {}
    bool execute(const char *sql);
    bool prepare(sqlite3_stmt **statement, const char *sql);
    bool bindLease(const Lease &lease);
    bool step(sqlite3_stmt *statement);

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *put_ = nullptr;
    sqlite3_stmt *remove_ = nullptr;
    sqlite3_stmt *touch_ = nullptr;
    std::string lastError_;
};

// A state file of the older text format at path, if there is one: its
// leases go into a database written beside it, which then takes its place;
// the text file is kept as path + ".v1". Nothing when path is no such file.
// False with error when the import failed; the text file is then untouched.
[[nodiscard]] bool importTextStateFile(const std::string &path, const LeaseLimits &limits,
                                       WallTime now, size_t *imported, std::string *error);

}  // namespace brindle::server

/*
 * Keeps leases in an SQLite table keyed by folded channel name, with put, remove and touch
 * prepared once and the select prepared for each load. open checks the path, opens or creates the
 * file, sets WAL and full sync, creates the table and prepares the statements; any failure gives
 * null and fills error. remove, touch and putAll each run in one explicit transaction and roll
 * back at the first failing row. importTextStateFile turns an old text state file into a database
 * under the same path and keeps the text beside it.
 */
#include "lease_database.h"

#include <cerrno>
#include <cstring>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel_name.h"
#include "state_file.h"

namespace brindle::server {
namespace {

// The folded name is the primary key, and times are milliseconds since the epoch.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS leases ("
    " folded TEXT PRIMARY KEY, name TEXT NOT NULL, salt BLOB NOT NULL, hash BLOB NOT NULL,"
    " granted_ms INTEGER NOT NULL, last_used_ms INTEGER NOT NULL,"
    " confirmed INTEGER NOT NULL, source BLOB NOT NULL) WITHOUT ROWID";
// OR REPLACE: a lease whose folded name is already stored overwrites the whole row, so a renewal
// or a change of case keeps one row per channel.
constexpr char kPut[] =
    "INSERT OR REPLACE INTO leases (folded, name, salt, hash, granted_ms, last_used_ms,"
    " confirmed, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr char kRemove[] = "DELETE FROM leases WHERE folded = ?1";
// Touching a name that has no row changes nothing and still ends in SQLITE_DONE, so it counts as
// success.
constexpr char kTouch[] = "UPDATE leases SET last_used_ms = ?2 WHERE folded = ?1";
constexpr char kSelect[] =
    "SELECT name, salt, hash, granted_ms, last_used_ms, confirmed, source FROM leases";
// A writer holding the database (a backup, say) gets this long to finish.
constexpr int kBusyTimeoutMs = 2000;

// duration_cast truncates to whole milliseconds; fromMilliseconds gives the same value back for
// such times.
int64_t toMilliseconds(WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

WallTime fromMilliseconds(int64_t ms) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

// Nulling the pointer makes a second finalize harmless, since sqlite3_finalize ignores null.
void finalize(sqlite3_stmt *&statement) {
    sqlite3_finalize(statement);
    statement = nullptr;
}

template <size_t N>
bool copyBlob(sqlite3_stmt *row, int column, std::array<uint8_t, N> &into) {
    const void *blob = sqlite3_column_blob(row, column);
    // The blob must be exactly N bytes; a NULL or a blob of another length marks the row unsound.
    if (blob == nullptr || sqlite3_column_bytes(row, column) != static_cast<int>(N))
        return false;
    std::memcpy(into.data(), blob, N);
    return true;
}

}  // namespace

std::unique_ptr<LeaseDatabase> LeaseDatabase::open(const std::string &path, std::string *error) {
    struct stat info {};
    // A failing stat, such as for an absent file, is fine because the open below creates it. Only
    // an existing path that is not a regular file is refused.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        *error = path + " is not a regular file";
        return nullptr;
    }
    sqlite3 *handle = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapping the handle before checking the result means the destructor closes it on every
    // return path.
    std::unique_ptr<LeaseDatabase> db(new LeaseDatabase(handle));
    if (opened != SQLITE_OK) {
        *error = "cannot open " + path + ": " +
                 (handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(opened));
        return nullptr;
    }
    // A locked database is waited on for up to 2 s instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // WAL: a commit appends to the log, and synchronous=FULL syncs it, so a
    // lease acknowledged is a lease kept whenever the process dies.
    if (!db->execute("PRAGMA journal_mode=WAL") || !db->execute("PRAGMA synchronous=FULL") ||
        !db->execute(kSchema) || !db->prepare(&db->put_, kPut) ||
        !db->prepare(&db->remove_, kRemove) || !db->prepare(&db->touch_, kTouch)) {
        *error = "cannot use " + path + " as lease database: " + db->lastError_;
        return nullptr;
    }
    return db;
}

LeaseDatabase::~LeaseDatabase() {
    finalize(put_);
    finalize(remove_);
    finalize(touch_);
    sqlite3_close(db_);
}

bool LeaseDatabase::execute(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // Prefers the message from sqlite3_exec; it is copied into lastError_ before being freed.
    lastError_ = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

bool LeaseDatabase::prepare(sqlite3_stmt **statement, const char *sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK)
        return true;
    lastError_ = sqlite3_errmsg(db_);
    return false;
}

// Reset and clearing run even on failure, so the statement can be reused on the next call. Only
// SQLITE_DONE counts as success.
bool LeaseDatabase::step(sqlite3_stmt *statement) {
    const int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (result == SQLITE_DONE)
        return true;
    lastError_ = sqlite3_errmsg(db_);
    return false;
}

bool LeaseDatabase::bindLease(const Lease &lease) {
    // The key is always derived here, so the stored key matches foldChannelName of the stored
    // name.
    const std::string folded = foldChannelName(lease.name);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because folded is a local string.
    sqlite3_bind_text(put_, 1, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put_, 2, lease.name.data(), static_cast<int>(lease.name.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(put_, 3, lease.salt.data(), static_cast<int>(lease.salt.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(put_, 4, lease.hash.data(), static_cast<int>(lease.hash.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(put_, 5, toMilliseconds(lease.granted));
    sqlite3_bind_int64(put_, 6, toMilliseconds(lease.lastUsed));
    sqlite3_bind_int(put_, 7, lease.confirmed ? 1 : 0);
    sqlite3_bind_blob(put_, 8, lease.source.data(), static_cast<int>(lease.source.size()),
                      SQLITE_TRANSIENT);
    return step(put_);
}

bool LeaseDatabase::put(const Lease &lease) {
    // One statement outside a transaction is a transaction of its own.
    return bindLease(lease);
}

bool LeaseDatabase::remove(const std::vector<std::string> &names) {
    if (names.empty())
        return true;
    // All deletions commit together; a failing row rolls back the ones before it.
    if (!execute("BEGIN"))
        return false;
    for (const std::string &name : names) {
        const std::string folded = foldChannelName(name);
        sqlite3_bind_text(remove_, 1, folded.data(), static_cast<int>(folded.size()),
                          SQLITE_TRANSIENT);
        if (!step(remove_)) {
            execute("ROLLBACK");
            return false;
        }
    }
    return execute("COMMIT");
}

bool LeaseDatabase::touch(const std::vector<std::pair<std::string, WallTime>> &uses) {
    if (uses.empty())
        return true;
    if (!execute("BEGIN"))
        return false;
    for (const auto &use : uses) {
        const std::string folded = foldChannelName(use.first);
        sqlite3_bind_text(touch_, 1, folded.data(), static_cast<int>(folded.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(touch_, 2, toMilliseconds(use.second));
        if (!step(touch_)) {
            execute("ROLLBACK");
            return false;
        }
    }
    return execute("COMMIT");
}

// Writes every lease in store in one transaction. Rows whose folded name is not in store stay as
// they are.
bool LeaseDatabase::putAll(const LeaseStore &store, std::string *error) {
    if (!execute("BEGIN")) {
        *error = lastError_;
        return false;
    }
    for (const auto &entry : store.leases()) {
        if (!bindLease(entry.second)) {
            *error = lastError_;
            execute("ROLLBACK");
            return false;
        }
    }
    if (!execute("COMMIT")) {
        *error = lastError_;
        return false;
    }
    return true;
}

// Every row is checked before store.restore sees it. Unsound rows and rows restore rejects count
// as skipped. The report counters are added to, not reset.
bool LeaseDatabase::load(LeaseStore &store, WallTime now, LoadReport *report, std::string *error) {
    sqlite3_stmt *select = nullptr;
    if (!prepare(&select, kSelect)) {
        *error = lastError_;
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select)) == SQLITE_ROW) {
        Lease lease;
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(select, 0));
        // A NULL name becomes empty, fails isValidChannelName and is skipped.
        lease.name = name != nullptr ? name : "";
        lease.granted = fromMilliseconds(sqlite3_column_int64(select, 3));
        lease.lastUsed = fromMilliseconds(sqlite3_column_int64(select, 4));
        lease.confirmed = sqlite3_column_int(select, 5) != 0;
        // The source blob is taken at whatever length it has; NULL leaves it empty.
        const void *source = sqlite3_column_blob(select, 6);
        if (source != nullptr)
            lease.source.assign(static_cast<const char *>(source),
                                static_cast<size_t>(sqlite3_column_bytes(select, 6)));
        const bool sound = isValidChannelName(lease.name) && copyBlob(select, 1, lease.salt) &&
                           copyBlob(select, 2, lease.hash);
        if (sound && store.restore(std::move(lease), now))
            ++report->restored;
        else
            ++report->skipped;
    }
    // The loop stops at the first result that is not a row; anything but SQLITE_DONE is a read
    // error. Leases restored before it stay in store.
    const bool done = result == SQLITE_DONE;
    if (!done)
        *error = sqlite3_errmsg(db_);
    sqlite3_finalize(select);
    return done;
}

// An absent text file is success with nothing imported.
bool importTextStateFile(const std::string &path, const LeaseLimits &limits, WallTime now,
                         size_t *imported, std::string *error) {
    *imported = 0;
    std::string text;
    switch (readTextStateFile(path, &text, error)) {
        case TextStateFile::NotThere:
            return true;
        case TextStateFile::Unreadable:
            return false;
        case TextStateFile::Read:
            break;
    }
    // The text file had no cap per source; everything in it is kept.
    LeaseLimits unbounded = limits;
    // Only the per-source cap is lifted; the other limits still apply while parsing.
    unbounded.perSource = SIZE_MAX;
    LeaseStore store(unbounded);
    const TextLoadReport report = parseLeases(text, store, now);
    const std::string fresh = path + ".import";
    // Removes what an earlier attempt left under the import path, with its WAL and shared-memory
    // files, so the new database starts empty.
    for (const char *suffix : {"", "-wal", "-shm"})
        ::unlink((fresh + suffix).c_str());
    {
        // The block closes the new database before its file is moved.
        std::unique_ptr<LeaseDatabase> db = LeaseDatabase::open(fresh, error);
        if (!db || !db->putAll(store, error))
            return false;
    }
    // The text file stays beside the database, for going back.
    const std::string kept = path + ".v1";
    ::unlink(kept.c_str());
    // For path "leases": link keeps the text as "leases.v1", then rename moves "leases.import"
    // over "leases" in one step. If the rename fails, the .v1 link stays.
    if (::link(path.c_str(), kept.c_str()) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        *error = "cannot replace " + path + ": " + std::strerror(errno);
        return false;
    }
    *imported = report.restored;
    // imported is set only on success, to the number of leases the text parse restored.
    return true;
}

}  // namespace brindle::server

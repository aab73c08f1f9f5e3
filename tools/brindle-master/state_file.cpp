/*
 * Imports the text state file. readTextStateFile keeps the file only if it begins with the header
 * line, and parseLeases turns each later line into a confirmed Lease handed to
 * LeaseStore::restore. Damaged lines, and leases the store refuses, are counted as skipped rather
 * than ending the import. Anything the reader cannot take as this format comes back as NotThere
 * instead of as an error.
 */
#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel_name.h"
#include "common/unique_fd.h"
#include "text_fields.h"

namespace brindle::server {
namespace {

// Names begin with "#", so the file has no comment lines; its one header
// line is recognised whole.
constexpr std::string_view kHeader = "brindle-master leases 1";
// Enough for any date a clock can show; the value then fits every clock.
constexpr size_t kMaxMillisecondDigits = 15;

// Reads errno, so it must run before any other call can change it.
std::string systemError(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

TextLoadReport parseLeases(std::string_view text, LeaseStore &store, WallTime now) {
    TextLoadReport report;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // Steps past the newline. When the last line has none, start becomes text.size() + 1 and
        // the loop ends.
        start = end + 1;
        if (line.empty() || line == kHeader)
            continue;
        const std::vector<std::string_view> fields = splitAtBlanks(line);
        // Lines without exactly three fields are skipped. The time may have at most 15 digits,
        // which keeps it below 10^15 ms.
        const std::optional<uint64_t> ms =
            fields.size() == 3 ? parseDecimal(fields[2], kMaxMillisecondDigits) : std::nullopt;
        if (!ms || !isValidChannelName(fields[0]) || !isValidCode(fields[1])) {
            ++report.skipped;
            continue;
        }
        const WallTime lastUsed(std::chrono::duration_cast<WallTime::duration>(
            std::chrono::milliseconds(static_cast<int64_t>(*ms))));
        Lease lease = makeLease(fields[0], fields[1], "", lastUsed);
        lease.confirmed = true;
        // The store decides whether the lease is taken, and a refused lease counts as skipped.
        if (store.restore(std::move(lease), now))
            ++report.restored;
        else
            ++report.skipped;
    }
    return report;
}

TextStateFile readTextStateFile(const std::string &path, std::string *text, std::string *error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Any failure to open, a missing file included, is NotThere rather than an error.
    if (!fd.isValid())
        return TextStateFile::NotThere;
    struct stat info {};
    // A directory or any other non-regular file is NotThere too.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return TextStateFile::NotThere;
    // The size is checked before any reading, so an oversized file is never loaded.
    if (static_cast<uint64_t>(info.st_size) > kMaxStateFileBytes) {
        *error = path + " is larger than " + std::to_string(kMaxStateFileBytes) + " bytes";
        return TextStateFile::Unreadable;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        // A read cut short by a signal is simply retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = systemError("cannot read " + path);
            return TextStateFile::Unreadable;
        }
        if (got == 0)
            break;
        text->append(chunk, static_cast<size_t>(got));
        // Anything else (a database, most likely) is not this format.
        if (text->size() >= kHeader.size() && text->compare(0, kHeader.size(), kHeader) != 0)
            return TextStateFile::NotThere;
        if (text->size() > kMaxStateFileBytes) {
            *error = path + " grew while being read";
            return TextStateFile::Unreadable;
        }
    }
    // A file shorter than the header never met the check inside the loop.
    if (text->size() < kHeader.size() || text->compare(0, kHeader.size(), kHeader) != 0)
        return TextStateFile::NotThere;
    return TextStateFile::Read;
}

}  // namespace brindle::server

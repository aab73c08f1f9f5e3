#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel_name.h"
#include "text_fields.h"
#include "unique_fd.h"

namespace brindle::server {
namespace {

// Names begin with "#", so the file has no comment lines; its one header
// line is recognised whole.
constexpr std::string_view kHeader = "brindle-master leases 1";
// Enough for any date a clock can show; the value then fits every clock.
constexpr size_t kMaxMillisecondDigits = 15;

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

std::string directoryOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string formatLeases(const LeaseStore &store)
{
    std::string text = std::string(kHeader) + '\n';
    for (const auto &entry : store.leases()) {
        const Lease &lease = entry.second;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            lease.lastUsed.time_since_epoch());
        text += lease.name + ' ' + lease.code + ' ' + std::to_string(ms.count() < 0 ? 0 : ms.count()) +
                '\n';
    }
    return text;
}

LoadReport parseLeases(std::string_view text, LeaseStore &store, WallTime now)
{
    LoadReport report;
    report.result = LoadResult::Loaded;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line == kHeader)
            continue;
        const std::vector<std::string_view> fields = splitAtBlanks(line);
        const std::optional<uint64_t> ms =
            fields.size() == 3 ? parseDecimal(fields[2], kMaxMillisecondDigits) : std::nullopt;
        if (!ms || !isValidChannelName(fields[0]) || !isValidCode(fields[1])) {
            ++report.skipped;
            continue;
        }
        Lease lease{std::string(fields[0]), std::string(fields[1]),
                    WallTime(std::chrono::duration_cast<WallTime::duration>(
                        std::chrono::milliseconds(static_cast<int64_t>(*ms)))),
                    {},
                    {}};
        if (store.restore(std::move(lease), now))
            ++report.restored;
        else
            ++report.skipped;
    }
    return report;
}

LoadReport StateFile::load(LeaseStore &store, WallTime now) const
{
    LoadReport report;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid()) {
        if (errno == ENOENT) {
            report.result = LoadResult::Missing;
            return report;
        }
        report.error = systemError("cannot open " + path_);
        return report;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        report.error = path_ + " is not a regular file";
        return report;
    }
    if (static_cast<uint64_t>(info.st_size) > kMaxStateFileBytes) {
        report.error = path_ + " is larger than " + std::to_string(kMaxStateFileBytes) + " bytes";
        return report;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            report.error = systemError("cannot read " + path_);
            return report;
        }
        if (got == 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
        if (text.size() > kMaxStateFileBytes) {
            report.error = path_ + " grew while being read";
            return report;
        }
    }
    return parseLeases(text, store, now);
}

bool StateFile::save(const LeaseStore &store, std::string *error) const
{
    const std::string temporary = path_ + ".tmp";
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.isValid()) {
            *error = systemError("cannot create " + temporary);
            return false;
        }
        if (!writeAll(fd.get(), formatLeases(store)) || ::fsync(fd.get()) != 0) {
            *error = systemError("cannot write " + temporary);
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        *error = systemError("cannot rename " + temporary + " to " + path_);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself must reach the disk too, or a crash may bring back
    // the old file.
    UniqueFd directory(::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.isValid())
        ::fsync(directory.get());
    return true;
}

}  // namespace brindle::server

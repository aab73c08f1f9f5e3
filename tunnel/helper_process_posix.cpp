/*
 * Starts a helper program and talks to it over a SOCK_SEQPACKET socket pair, which keeps each
 * message whole. start opens the program, checks the open file with checkRunnable, forks, moves
 * the child's socket end to kHelperControlFd and executes the checked descriptor. send and receive
 * then exchange messages, and receive may also take one passed descriptor. Destroying the object
 * closes the socket and reaps the helper. The free functions move frames over reader sockets
 * without waiting, singly or in batches, and two more check program files.
 */
#include "tunnel/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "common/unique_fd.h"

namespace brindle {

namespace {

constexpr std::chrono::milliseconds kExitWait{2000};

}  // namespace

std::unique_ptr<HelperProcess> HelperProcess::start(const std::string &program,
                                                    const std::vector<std::string> &arguments,
                                                    std::string &failure) {
    UniqueFd programFd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!programFd.isValid()) {
        failure = "cannot open " + program + ": " + std::strerror(errno);
        return nullptr;
    }
    // Above the helper's socket, which the child puts in its place.
    if (programFd.get() <= kHelperControlFd) {
        // If the program descriptor were 3, dup2 in the child would replace it with the socket
        // before execveat runs; the copy sits above 3 and the assignment lets the original go.
        programFd = UniqueFd(fcntl(programFd.get(), F_DUPFD_CLOEXEC, kHelperControlFd + 1));
        if (!programFd.isValid()) {
            failure = std::string("cannot start the capture helper: ") + std::strerror(errno);
            return nullptr;
        }
    }
    const std::string unfit = checkRunnable(programFd.get());
    if (!unfit.empty()) {
        failure = "will not run " + program + ": " + unfit;
        return nullptr;
    }
    int pair[2];
    // Both ends are close-on-exec, so neither leaks into the helper; dup2 in the child gives
    // descriptor 3 without that flag.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        failure = std::string("cannot reach the capture helper: ") + std::strerror(errno);
        return nullptr;
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // Everything the child needs is built before the fork.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    // When pair[1] already is 3, dup2 would do nothing and leave close-on-exec set, so the flag is
    // cleared by hand instead.
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        if (pair[1] == kHelperControlFd) {
            (void)fcntl(pair[1], F_SETFD, 0);
        } else if (dup2(pair[1], kHelperControlFd) < 0) {
            _exit(127);
        }
        // The helper starts with no signals blocked, whatever this thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        // The file that was checked, whatever the path names by now.
        execveat(programFd.get(), "", argv.data(), environ, AT_EMPTY_PATH);
        // Reached only when execveat fails; start has already returned the object by then, so the
        // parent sees this only as the socket reaching end of file.
        _exit(127);
    }
    if (child < 0) {
        failure = std::string("cannot start the capture helper: ") + std::strerror(errno);
        return nullptr;
    }
    // theirs and programFd close as start returns, so the helper holds the only other end of the
    // socket.
    return std::unique_ptr<HelperProcess>(new HelperProcess(child, std::move(ours)));
}

HelperProcess::~HelperProcess() {
    disconnect();
    // The helper leaves at end of file; one that does not is killed.
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    // Polls every millisecond: waitpid gives 0 while the helper runs, and its pid once reaped or
    // -1 on error, either of which ends the loop; after SIGKILL a blocking wait reaps it.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HelperProcess::disconnect() {
    control_.reset();
}

bool HelperProcess::send(const std::string &message) {
    return control_.isValid() &&
           ::send(control_.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0;
}

bool HelperProcess::receive(std::chrono::milliseconds limit, std::string &message, int *fd) {
    if (!control_.isValid())
        return false;
    pollfd readable{control_.get(), POLLIN, 0};
    int ready = 0;
    // A signal restarts the wait with the whole limit again.
    do {
        ready = poll(&readable, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    char text[kMaxMessage];
    iovec part{text, sizeof text};
    union {
        cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control{};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.space;
    header.msg_controllen = sizeof control.space;
    // MSG_CMSG_CLOEXEC keeps a passed descriptor from leaking into later children; a result of
    // zero is end of file, the helper having closed its end.
    const ssize_t got = recvmsg(control_.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0)
        return false;
    UniqueFd passed;
    for (cmsghdr *item = CMSG_FIRSTHDR(&header); item != nullptr;
         item = CMSG_NXTHDR(&header, item)) {
        // Only a rights message carrying exactly one descriptor is taken; when more than one
        // comes, each replaces the last, and the earlier one is let go by the assignment.
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS &&
            item->cmsg_len == CMSG_LEN(sizeof(int))) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(item), sizeof descriptor);
            passed = UniqueFd(descriptor);
        }
    }
    // A cut message is broken, and so is whatever it carried; an unwanted
    // descriptor is closed with passed.
    const bool whole = (header.msg_flags & MSG_TRUNC) == 0;
    if (fd != nullptr && whole)
        *fd = passed.release();
    // Even a cut message fills message with its first kMaxMessage bytes; the false result marks it
    // unusable.
    message.assign(text, static_cast<size_t>(got));
    return whole;
}

ReaderReceive receiveFromReader(int reader, uint8_t *buffer, size_t capacity, size_t *length) {
    // MSG_TRUNC gives the whole frame's length, so a frame larger than the
    // buffer is known.
    const ssize_t got = recv(reader, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
    // With MSG_TRUNC a 2000-byte frame read into a 1518-byte buffer gives 2000, so the caller
    // compares *length with capacity.
    if (got > 0) {
        *length = static_cast<size_t>(got);
        return ReaderReceive::Frame;
    }
    // The helper never sends an empty message: end of file means it is gone.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return ReaderReceive::Gone;
    return ReaderReceive::Nothing;
}

ReaderReceive receiveFramesFromReader(int reader, PacketBatch &batch, int max) {
    batch.count = 0;
    max = std::min(max, PacketBatch::kSlots);
    mmsghdr headers[PacketBatch::kSlots];
    iovec parts[PacketBatch::kSlots];
    for (int i = 0; i < max; ++i) {
        parts[i] = {batch.slot(i), PacketBatch::kSlotBytes};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC gives each frame's whole length, so a frame larger than its
    // slot is known.
    const int got =
        recvmmsg(reader, headers, static_cast<unsigned>(max), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReaderReceive::Nothing
                                                                         : ReaderReceive::Gone;
    // The count grows only past whole frames: if the second of three messages is empty, count
    // stays 1 and Gone is returned with the first frame kept.
    for (int i = 0; i < got; ++i) {
        // The helper never sends an empty message: one is end of file.
        if (headers[i].msg_len == 0)
            return ReaderReceive::Gone;
        batch.length[i] = headers[i].msg_len;
        batch.truncated[i] = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ||
                             headers[i].msg_len > PacketBatch::kSlotBytes;
        batch.count = i + 1;
    }
    return batch.count > 0 ? ReaderReceive::Frame : ReaderReceive::Nothing;
}

int sendFramesToReader(int reader, const uint8_t *const *frames, const size_t *lengths, int count) {
    // Frames past kSlots are left unsent and show as a smaller count taken.
    count = std::min(count, PacketBatch::kSlots);
    mmsghdr headers[PacketBatch::kSlots];
    iovec parts[PacketBatch::kSlots];
    for (int i = 0; i < count; ++i) {
        parts[i] = {const_cast<uint8_t *>(frames[i]), lengths[i]};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    return sendmmsg(reader, headers, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool sendToReader(int reader, const uint8_t *frame, size_t length) {
    return ::send(reader, frame, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

std::string ownProgramDirectory() {
    char path[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for it.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    path[length] = '\0';
    // "/usr/bin/tool" gives "/usr/bin"; a program at "/tool" gives an empty string, the same
    // result as an unknown directory.
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return {};
    *slash = '\0';
    return path;
}

std::string checkRunnable(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return std::string("cannot examine it: ") + std::strerror(errno);
    if (!S_ISREG(status.st_mode))
        return "not a regular file";
    // getuid is the real user, not the effective one, so raised privileges do not widen whom the
    // file may belong to.
    if (status.st_uid != 0 && status.st_uid != getuid())
        return "owned by neither root nor the user running this program";
    // The owner may write, since the owner is root or the real user.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by others than its owner";
    if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return "not executable";
    return {};
}

bool isExecutableFile(const std::string &path) {
    struct stat status {};
    // Checks by path with the real ids, as access does; nothing is held open.
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

}  // namespace brindle

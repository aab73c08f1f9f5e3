#include "tunnel/capture_helper_session.h"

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace brindle {

namespace {

constexpr int kHelperControlFd = 3;
constexpr size_t kMaxMessage = 512;
constexpr char kProgramName[] = "brindle-capture";
constexpr char kEveryEthernet[] = "--every-ethernet";
// The installed places, in order. The package puts the helper in the first.
constexpr const char *kInstalledDirectories[] = {"/usr/lib/brindle", "/usr/libexec/brindle",
                                                 "/usr/local/lib/brindle"};
constexpr std::chrono::milliseconds kExitWait{2000};

bool isExecutableFile(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string ownDirectory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    path[length] = '\0';
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return {};
    }
    *slash = '\0';
    return path;
}

std::vector<std::string> splitFields(const std::string &message) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = message.find('\t', start);
        fields.push_back(message.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// Waits for one message, bounded; its descriptor (if any) goes to *fd.
// False on time-out, end of file or error.
bool receiveMessage(int socket, std::chrono::milliseconds limit, std::string &message, int *fd) {
    pollfd readable{socket, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&readable, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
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
    const ssize_t got = recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0) {
        return false;
    }
    int passed = -1;
    for (cmsghdr *item = CMSG_FIRSTHDR(&header); item != nullptr;
         item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS &&
            item->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&passed, CMSG_DATA(item), sizeof passed);
        }
    }
    if (fd != nullptr) {
        *fd = passed;
    } else if (passed >= 0) {
        ::close(passed);
    }
    message.assign(text, static_cast<size_t>(got));
    return (header.msg_flags & MSG_TRUNC) == 0;
}

}  // namespace

std::string findCaptureHelper() {
    std::vector<std::string> candidates;
    const std::string own = ownDirectory();
    if (!own.empty()) {
        candidates.push_back(own + "/" + kProgramName);
    }
#ifdef BRINDLE_CAPTURE_BUILD_PATH
    // Programs and tests run from the build tree, where every program has a
    // directory of its own. Package builds leave this out.
    candidates.push_back(BRINDLE_CAPTURE_BUILD_PATH);
#endif
    for (const char *directory : kInstalledDirectories) {
        candidates.push_back(std::string(directory) + "/" + kProgramName);
    }
    for (const std::string &candidate : candidates) {
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::shared_ptr<CaptureHelperSession> CaptureHelperSession::start(
    const std::vector<std::string> &devices) {
    std::shared_ptr<CaptureHelperSession> session(new CaptureHelperSession());
    std::vector<std::string> arguments;
    for (const std::string &device : devices) {
        // The helper takes its arguments as device names; one that reads as
        // an option, or repeats, is nothing to pass on.
        if (device.empty() || device[0] == '-' ||
            std::find(arguments.begin(), arguments.end(), device) != arguments.end()) {
            continue;
        }
        arguments.push_back(device);
    }
    if (arguments.empty()) {
        session->failAll(devices, "no device to open");
        return session;
    }
    session->launch(arguments);
    if (!session->startFailure_.empty()) {
        session->failAll(devices, session->startFailure_);
    }
    for (const std::string &device : devices) {
        if (session->find(device) == nullptr) {
            session->devices_.push_back(Device{device, 0, "not a device name", 0});
        }
    }
    return session;
}

std::shared_ptr<CaptureHelperSession> CaptureHelperSession::startOnEveryEthernetDevice() {
    std::shared_ptr<CaptureHelperSession> session(new CaptureHelperSession());
    session->launch({kEveryEthernet});
    return session;
}

CaptureHelperSession::~CaptureHelperSession() {
    if (control_ >= 0) {
        ::close(control_);
    }
    if (pid_ <= 0) {
        return;
    }
    // The helper leaves at end of file; one that does not is killed.
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void CaptureHelperSession::failAll(const std::vector<std::string> &devices,
                                   const std::string &reason) {
    devices_.clear();
    for (const std::string &device : devices) {
        devices_.push_back(Device{device, 0, reason, 0});
    }
}

void CaptureHelperSession::launch(const std::vector<std::string> &arguments) {
    programPath_ = findCaptureHelper();
    if (programPath_.empty()) {
        startFailure_ = "the capture helper brindle-capture is not installed";
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        startFailure_ = std::string("cannot reach the capture helper: ") + std::strerror(errno);
        return;
    }
    // Everything the child needs is built before the fork.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(programPath_.c_str()));
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        if (pair[1] == kHelperControlFd) {
            (void)fcntl(pair[1], F_SETFD, 0);
        } else if (dup2(pair[1], kHelperControlFd) < 0) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(pair[1]);
    if (child < 0) {
        ::close(pair[0]);
        startFailure_ = std::string("cannot start the capture helper: ") + std::strerror(errno);
        return;
    }
    pid_ = child;
    control_ = pair[0];
    if (!readReport() && startFailure_.empty()) {
        startFailure_ = "the capture helper stopped before it was ready";
    }
}

bool CaptureHelperSession::readReport() {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::string message;
        if (left.count() <= 0 || !receiveMessage(control_, left, message, nullptr)) {
            return false;
        }
        if (message == "ready") {
            return true;
        }
        const std::vector<std::string> fields = splitFields(message);
        if (fields.size() != 3 || find(fields[1]) != nullptr) {
            return false;
        }
        if (fields[0] == "open") {
            const int mtu = std::atoi(fields[2].c_str());
            if (mtu <= 0) {
                return false;
            }
            devices_.push_back(Device{fields[1], mtu, {}, 0});
        } else if (fields[0] == "fail") {
            devices_.push_back(Device{fields[1], 0, fields[2], 0});
        } else {
            return false;
        }
    }
}

bool CaptureHelperSession::exchange(const std::string &command, std::string &reply, int *fd) {
    if (control_ < 0) {
        return false;
    }
    if (send(control_, command.data(), command.size(), MSG_NOSIGNAL) < 0 ||
        !receiveMessage(control_, kReplyTimeout, reply, fd)) {
        // A helper that does not answer is as good as gone.
        ::close(control_);
        control_ = -1;
        return false;
    }
    return true;
}

const CaptureHelperSession::Device *CaptureHelperSession::find(const std::string &device) const {
    for (const Device &entry : devices_) {
        if (entry.name == device) {
            return &entry;
        }
    }
    return nullptr;
}

CaptureHelperSession::Device *CaptureHelperSession::find(const std::string &device) {
    for (Device &entry : devices_) {
        if (entry.name == device) {
            return &entry;
        }
    }
    return nullptr;
}

bool CaptureHelperSession::isOpen(const std::string &device) const {
    const Device *entry = find(device);
    return entry != nullptr && entry->mtu > 0;
}

std::string CaptureHelperSession::failureOf(const std::string &device) const {
    const Device *entry = find(device);
    if (entry == nullptr) {
        return startFailure_.empty() ? "not opened by the capture helper" : startFailure_;
    }
    return entry->failure;
}

int CaptureHelperSession::mtuOf(const std::string &device) const {
    const Device *entry = find(device);
    return entry == nullptr ? 0 : entry->mtu;
}

std::vector<std::string> CaptureHelperSession::openDevices() const {
    std::vector<std::string> names;
    for (const Device &entry : devices_) {
        if (entry.mtu > 0) {
            names.push_back(entry.name);
        }
    }
    return names;
}

int CaptureHelperSession::openReader(const std::string &device, char *errorText) {
    auto failWith = [errorText](const std::string &reason) {
        std::snprintf(errorText, 256, "%s", reason.c_str());
        return -1;
    };
    if (!isOpen(device)) {
        return failWith(failureOf(device));
    }
    std::string reply;
    int fd = -1;
    if (!exchange("reader\t" + device, reply, &fd)) {
        return failWith("the capture helper is gone");
    }
    const std::vector<std::string> fields = splitFields(reply);
    if (fields.size() == 2 && fields[0] == "reader" && fields[1] == device && fd >= 0) {
        ++find(device)->readers;
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return failWith(fields.size() == 3 && fields[0] == "error" ? fields[2]
                                                               : "unexpected helper reply");
}

void CaptureHelperSession::releaseReader(const std::string &device) {
    Device *entry = find(device);
    if (entry != nullptr && entry->readers > 0 && --entry->readers == 0) {
        (void)closeDevice(device);
    }
}

bool CaptureHelperSession::closeDevice(const std::string &device) {
    std::string reply;
    if (!exchange("close\t" + device, reply, nullptr)) {
        return false;
    }
    for (Device &entry : devices_) {
        if (entry.name == device && entry.mtu > 0) {
            entry.mtu = 0;
            entry.failure = "closed";
        }
    }
    return reply == "closed\t" + device;
}

}  // namespace brindle

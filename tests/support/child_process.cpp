#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"

extern char **environ;

namespace brindle::test {

namespace {

constexpr std::chrono::milliseconds kPollStep{10};

// Opened before the fork, so the child only has to move descriptors.
int openOutput(const std::string &path) {
    const char *target = path.empty() ? "/dev/null" : path.c_str();
    return ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

std::string readWholeFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildOptions &options, std::string &error) {
    if (options.argv.empty()) {
        error = "no program given";
        return nullptr;
    }
    std::vector<char *> args;
    for (const std::string &word : options.argv)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);

    // The child's copies are made by dup2 and setns; the parent's close
    // when this returns.
    brindle::UniqueFd namespaceFile;
    if (!options.networkNamespace.empty()) {
        const std::string path = "/run/netns/" + options.networkNamespace;
        namespaceFile = brindle::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!namespaceFile.isValid()) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    const brindle::UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const brindle::UniqueFd output(openOutput(options.outputFile));
    const brindle::UniqueFd errors(openOutput(options.errorFile));
    const int namespaceFd = namespaceFile.get();
    const int inputFd = input.get();
    const int outputFd = output.get();
    const int errorFd = errors.get();
    const char *directory =
        options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    pid_t pid = -1;
    if (inputFd >= 0 && outputFd >= 0 && errorFd >= 0)
        pid = fork();
    if (pid == 0) {
        // Only system calls from here on: the test process may have threads.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (namespaceFd >= 0 && setns(namespaceFd, CLONE_NEWNET) != 0)
            _exit(126);
        if (directory != nullptr && chdir(directory) != 0)
            _exit(126);
        if (dup2(inputFd, 0) < 0 || dup2(outputFd, 1) < 0 || dup2(errorFd, 2) < 0)
            _exit(126);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    const int forkError = errno;
    if (pid < 0) {
        error = std::string("cannot start ") + args[0] + ": " + std::strerror(forkError);
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->pid_ = pid;
    child->outputFile_ = options.outputFile;
    child->errorFile_ = options.errorFile;
    return child;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ChildProcess::running() {
    return !wait(std::chrono::milliseconds(0)).has_value();
}

bool ChildProcess::sendSignal(int signal) {
    return !status_ && kill(pid_, signal) == 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds cap) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kPollStep);
    }
    return status_;
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds cap) {
    sendSignal(signal);
    const std::optional<int> status = wait(cap);
    if (!status) {
        sendSignal(SIGKILL);
        wait(cap);
    }
    return status;
}

std::string ChildProcess::output() const {
    return readWholeFile(outputFile_);
}

std::string ChildProcess::errors() const {
    return readWholeFile(errorFile_);
}

bool ChildProcess::waitForOutput(const std::string &text, std::chrono::milliseconds cap) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    for (;;) {
        if (output().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

std::optional<int> runChild(const ChildOptions &options, std::chrono::milliseconds cap) {
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(options, error);
    if (!child)
        return std::nullopt;
    const std::optional<int> status = child->wait(cap);
    if (!status)
        child->stop(SIGKILL);
    return status;
}

}  // namespace brindle::test

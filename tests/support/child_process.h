#pragma once

// Runs a program of the build as a child process for a test: optionally in
// a network namespace and a working directory of the test's own, with its
// standard output and error each going to a file the test reads while it
// runs. The destructor kills and reaps a child that is still running, so no
// process outlives its test whatever the outcome.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brindle::test {

constexpr std::chrono::milliseconds kChildWaitCap{5000};

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string workingDirectory;   // empty: the test's own
    std::string networkNamespace;   // a name under /run/netns; empty: the test's own
    std::string outputFile;         // standard output; empty: /dev/null
    std::string errorFile;          // standard error; empty: /dev/null
};

class ChildProcess {
public:
    // Null with error set when the program could not be started.
    static std::unique_ptr<ChildProcess> start(const ChildOptions &options, std::string &error);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    bool sendSignal(int signal);
    // Waits up to cap for the end. The exit status, or the negated signal
    // that ended it; nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds cap = kChildWaitCap);
    // Sends signal and waits up to cap, then kills it if it still runs.
    std::optional<int> stop(int signal, std::chrono::milliseconds cap = kChildWaitCap);

    std::string output() const;
    std::string errors() const;
    // Waits up to cap until the standard output holds text.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds cap = kChildWaitCap);

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outputFile_;
    std::string errorFile_;
};

// Reads a whole file; empty when it cannot be read.
std::string readWholeFile(const std::string &path);

// Runs to the end (killed after cap) and gives the status as wait does.
std::optional<int> runChild(const ChildOptions &options,
                            std::chrono::milliseconds cap = kChildWaitCap);

}  // namespace brindle::test

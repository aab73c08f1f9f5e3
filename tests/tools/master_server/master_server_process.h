#pragma once

// Runs the real brindle-master process for a test: started in a directory
// the test owns, its log in a file there, its chosen ports read from the
// "ready on" log line. The destructor kills and reaps it, so nothing is left
// running whatever the test's outcome.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brindle::test {

constexpr std::chrono::milliseconds kProcessWaitCap{5000};

struct ProgramRun {
    int exitStatus = -1;  // -1 when it had to be killed
    std::string output;   // standard output and error together
};

// Runs brindle-master with arguments to its end (killed after cap), its
// output gathered in outputFile.
ProgramRun runMasterProgram(const std::vector<std::string> &arguments,
                            const std::string &outputFile,
                            std::chrono::milliseconds cap = kProcessWaitCap);

class MasterServerProcess {
public:
    // Starts the server in directory with its state file there. Unless
    // arguments name ports, both are picked by the system. openFiles, when
    // not 0, is the server's limit on open descriptors.
    MasterServerProcess(const std::string &directory, std::vector<std::string> arguments = {},
                        unsigned openFiles = 0);
    ~MasterServerProcess();
    MasterServerProcess(const MasterServerProcess &) = delete;
    MasterServerProcess &operator=(const MasterServerProcess &) = delete;

    // True once the server logged its ports; false when it died or did not
    // get there within the cap.
    bool isReady() const { return ready_; }
    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t udpPort() const { return udpPort_; }
    std::string stateFile() const { return directory_ + "/master.state"; }
    std::string tcpPortText() const { return std::to_string(tcpPort_); }

    // Sends signal and waits (capped) for the end. Gives the exit status,
    // or the negated signal that ended it; nothing when it would not end.
    std::optional<int> stop(int signal);
    bool isRunning() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Processor time the server has used so far, user and system together.
    std::chrono::milliseconds cpuTime() const;

    // The server's log so far.
    std::string log() const;
    // Waits (capped) until text appears in the log.
    bool waitForLog(const std::string &text, std::chrono::milliseconds cap = kProcessWaitCap) const;

private:
    std::string directory_;
    std::string logFile_;
    pid_t pid_ = -1;
    bool ready_ = false;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
};

}  // namespace brindle::test

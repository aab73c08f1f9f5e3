/*
 * Runs the brindle-master program with posix_spawn: standard input comes from /dev/null, and
 * standard output and error are appended to one file. runMasterProgram waits for the program to
 * end, killing it after the cap. MasterServerProcess keeps the server running and polls its log
 * for the "ready on" line to learn both ports. pid_ of -1 marks that no child is held. stop
 * signals and reaps with a cap, and the destructor SIGKILLs and reaps any child still held.
 * cpuTime reads the child's counters from /proc.
 */
#include "master_server_process.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits this process's environment.
extern char **environ;

namespace brindle::test {
namespace {

constexpr std::chrono::milliseconds kPollStep{20};

pid_t spawnMaster(const std::vector<std::string> &arguments, const std::string &outputFile,
                  unsigned openFiles = 0) {
    std::vector<std::string> words{BRINDLE_MASTER_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv points into words, which stays alive until posix_spawn returns.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // This runs after the open of stdout, so stderr goes to the same appended file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child inherits the limit; ours is put back right after.
    rlimit saved{};
    // The limit is lowered only when openFiles is non-zero and the current limit could be read,
    // and only the soft limit changes. The limit applies to this whole process until it is
    // restored below.
    const bool limited = openFiles != 0 && ::getrlimit(RLIMIT_NOFILE, &saved) == 0;
    if (limited) {
        rlimit lowered = saved;
        lowered.rlim_cur = openFiles;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    pid_t pid = -1;
    // On failure pid is forced to -1, whatever posix_spawn left in it.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    if (limited)
        ::setrlimit(RLIMIT_NOFILE, &saved);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reaps pid within cap; gives the exit status or the negated signal.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds cap) {
    const auto end = std::chrono::steady_clock::now() + cap;
    for (;;) {
        int status = 0;
        // WNOHANG makes this a poll: 0 means still running, and a negative value, such as for a
        // pid that is not our child, ends with nothing. Example: exit(3) gives 3, and death by
        // SIGTERM (15) gives -15.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (done < 0 || std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
}

// The blocking waitpid after SIGKILL leaves no zombie behind.
void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// rfind(x, 0) == 0 is a prefix test, so forms such as "--port=..." also count.
bool namesPort(const std::vector<std::string> &arguments) {
    for (const std::string &argument : arguments) {
        if (argument.rfind("--port", 0) == 0 || argument.rfind("--tcp-port", 0) == 0 ||
            argument.rfind("--udp-port", 0) == 0)
            return true;
    }
    return false;
}

}  // namespace

ProgramRun runMasterProgram(const std::vector<std::string> &arguments,
                            const std::string &outputFile, std::chrono::milliseconds cap) {
    ProgramRun run;
    const pid_t pid = spawnMaster(arguments, outputFile);
    // A failed spawn returns exitStatus -1 and empty output.
    if (pid <= 0)
        return run;
    const std::optional<int> status = reap(pid, cap);
    if (status)
        run.exitStatus = *status;
    else
        killAndReap(pid);
    run.output = readFile(outputFile);
    return run;
}

MasterServerProcess::MasterServerProcess(const std::string &directory,
                                         std::vector<std::string> arguments, unsigned openFiles)
    : directory_(directory), logFile_(directory + "/master.log") {
    // --port 0 is added only when no port option is given; per the header, the system then picks
    // the ports.
    arguments.insert(arguments.begin(), {"--state-file", stateFile()});
    if (!namesPort(arguments))
        arguments.insert(arguments.end(), {"--port", "0"});
    // A restart appends to the same log; only lines after this are its own.
    const size_t logStart = readFile(logFile_).size();
    pid_ = spawnMaster(arguments, logFile_, openFiles);
    if (pid_ <= 0)
        return;
    const std::regex readyLine("ready on \\S+ tcp-port=(\\d+) udp-port=(\\d+)");
    const auto end = std::chrono::steady_clock::now() + kProcessWaitCap;
    while (std::chrono::steady_clock::now() < end) {
        std::smatch match;
        // Only text after logStart is searched, so a ready line from an earlier run in the same
        // log cannot count.
        const std::string fresh = readFile(logFile_).substr(logStart);
        if (std::regex_search(fresh, match, readyLine)) {
            tcpPort_ = static_cast<uint16_t>(std::stoi(match[1]));
            udpPort_ = static_cast<uint16_t>(std::stoi(match[2]));
            ready_ = true;
            return;
        }
        int status = 0;
        // If the server exits before it is ready, it is reaped here and pid_ becomes -1, so the
        // destructor has nothing to kill. If the cap runs out instead, pid_ stays set and ready_
        // stays false.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

MasterServerProcess::~MasterServerProcess() {
    if (pid_ > 0)
        killAndReap(pid_);
}

std::optional<int> MasterServerProcess::stop(int signal) {
    if (pid_ <= 0)
        return std::nullopt;
    ::kill(pid_, signal);
    const std::optional<int> status = reap(pid_, kProcessWaitCap);
    // If the process will not end within the cap, pid_ is kept so the destructor can still SIGKILL
    // it. ready_ is cleared either way.
    if (status)
        pid_ = -1;
    ready_ = false;
    return status;
}

std::chrono::milliseconds MasterServerProcess::cpuTime() const {
    // Fields 14 and 15 of /proc/PID/stat, after the command in parentheses.
    const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
    // The command name may itself contain spaces or ')', so parsing starts after the last ')'. The
    // text two characters on is field 3.
    const size_t close = stat.rfind(')');
    // With no child, or unreadable text, the result is -1 ms.
    if (pid_ <= 0 || close == std::string::npos)
        return std::chrono::milliseconds(-1);
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    // Skips fields 3 to 13, leaving 14 (user time) and 15 (system time), both in clock ticks.
    // Example: 250 ticks at 100 per second gives 2500 ms.
    for (int field = 3; field < 14; ++field)
        fields >> skip;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((user + system) * 1000 / (ticks > 0 ? ticks : 100));
}

std::string MasterServerProcess::log() const {
    return readFile(logFile_);
}

// Rereads the whole log each step, so text from an earlier run in the same file also matches.
bool MasterServerProcess::waitForLog(const std::string &text, std::chrono::milliseconds cap) const {
    const auto end = std::chrono::steady_clock::now() + cap;
    for (;;) {
        if (log().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

}  // namespace brindle::test

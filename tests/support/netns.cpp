/*
 * Runs outside programs such as ip and ethtool with captured output and a time limit, enters named
 * network namespaces on a throwaway thread, and builds and tears down veth pairs.
 * VethNamespace::create first sweeps namespaces left by dead test processes, then names the pair
 * from the process id and the shared atomic counter, adds the namespace, then the link, turns IPv6
 * and offloads off, brings both ends up and waits for the host end. Two flags record how far that
 * got, so the destructor deletes only what exists. Every step goes through runCommand, and
 * runChecked turns a nonzero status into an error text.
 */
#include "support/netns.h"

#include "common/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawnp, so each command runs with the test process's environment.
extern char **environ;

namespace brindle::test {

namespace {

// Limit for each runCommand; a command still running then is killed with SIGKILL and reported as
// -1.
constexpr std::chrono::seconds kCommandLimit{10};
constexpr std::chrono::seconds kLinkUpLimit{5};
// Followed by the process id, a dash and the counter; sweepStaleNamespaces reads the process id
// right after this prefix.
constexpr const char *kNamespacePrefix = "brindle-test-";
constexpr const char *kNamespaceDirectory = "/run/netns";

// Atomic so that pairs made from several threads of one process still get distinct serials and
// names.
std::atomic<int> pairCounter{0};

// Writes a value into a file of /proc/sys/net as seen from the calling
// thread's namespace. A kernel without IPv6 has no such file, which is fine.
void writeSysctl(const std::string &path, const char *value) {
    std::ofstream file(path);
    if (file) {
        file << value;
    }
}

void disableIpv6(const std::string &device) {
    writeSysctl("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6", "1");
}

// Reads operstate every 10 ms until it says "up"; a missing file or any other state counts as not
// up yet.
bool waitUntilUp(const std::string &device) {
    const auto deadline = std::chrono::steady_clock::now() + kLinkUpLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file("/sys/class/net/" + device + "/operstate");
        std::string state;
        if (file >> state && state == "up") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool processAlive(pid_t pid) {
    // Signal 0 only probes. Any failure other than ESRCH, such as EPERM for another user's
    // process, still counts as alive, so that namespace is kept.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Only the ethtool arguments; create prefixes them with "ip netns exec <name>" to reach the end
// inside the namespace.
std::vector<std::string> offloadsOff(const std::string &device) {
    return {"ethtool", "-K",  device, "rx",  "off", "tx", "off",
            "tso",     "off", "gso",  "off", "gro", "off"};
}

}  // namespace

// On success `error` is left untouched. On failure it reads like "ip netns add x failed (1):
// <output>", and a status of -1 means the command did not run or timed out.
bool runChecked(const std::vector<std::string> &argv, std::string &error) {
    std::string output;
    const int status = runCommand(argv, &output);
    if (status == 0) {
        return true;
    }
    error.clear();
    for (const std::string &word : argv) {
        error += word + " ";
    }
    error += "failed (" + std::to_string(status) + "): " + output;
    return false;
}

bool addQuietNamespace(const std::string &name, std::vector<std::string> &created,
                       std::string &error) {
    if (!runChecked({"ip", "netns", "add", name}, error))
        return false;
    created.push_back(name);
    if (!disableIpv6In(name)) {
        error = "cannot enter namespace " + name;
        return false;
    }
    return runChecked({"ip", "-n", name, "link", "set", "lo", "up"}, error);
}

// Namespaces named after a test process that no longer runs are what a
// crash or a kill left behind; deleting the namespace also deletes the veth
// ends inside it and so their peers.
void sweepStaleNamespaces(const std::string &prefix) {
    // Without this directory there are no named namespaces, so there is nothing to sweep.
    DIR *directory = opendir(kNamespaceDirectory);
    if (directory == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // strtol stops at the dash before the serial, so "brindle-test-4321-0" gives 4321; a name
        // with no digits there gives 0 and is kept.
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && !processAlive(static_cast<pid_t>(pid))) {
            stale.push_back(name);
        }
    }
    // Names are collected first and deleted only after closedir, so the directory is not changed
    // while it is being read.
    closedir(directory);
    for (const std::string &name : stale) {
        runCommand({"ip", "netns", "del", name});
    }
}

bool disableIpv6In(const std::string &namespaceName) {
    return runInNamespace(namespaceName, [] {
        writeSysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
        writeSysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    });
}

// Standard input is /dev/null, and standard output and error share one pipe, so the captured text
// holds both in the order they arrived.
int runCommand(const std::vector<std::string> &argv, std::string *output) {
    if (argv.empty()) {
        return -1;
    }
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of every spawned program; only the dup2 copies on descriptors
    // 1 and 2 survive the exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    const UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);

    std::vector<char *> args;
    for (const std::string &word : argv) {
        args.push_back(const_cast<char *>(word.c_str()));
    }
    args.push_back(nullptr);

    pid_t child = -1;
    const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copy: the output ends when the child's does.
    writeEnd.reset();
    if (spawned != 0) {
        if (output != nullptr) {
            *output = std::string(argv[0]) + ": " + std::strerror(spawned);
        }
        return -1;
    }

    std::string collected;
    const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
    bool timedOut = false;
    // Reads until end of file, which comes once every holder of the write end has closed it,
    // normally when the child exits.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{readEnd.get(), POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left.count()));
        // An interrupted poll is retried with the time that is left recomputed.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char chunk[512];
        const ssize_t got = read(readEnd.get(), chunk, sizeof chunk);
        // Zero is end of file; a read error also ends collecting.
        if (got <= 0) {
            break;
        }
        collected.append(chunk, static_cast<size_t>(got));
    }
    if (timedOut) {
        kill(child, SIGKILL);
    }
    int status = 0;
    // Reaps the child, retrying on EINTR, so that no zombie stays behind, even after the SIGKILL
    // above.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) {
        *output = collected;
    }
    // A child ended by a signal, including that SIGKILL, also gives -1.
    if (timedOut || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool runInNamespace(const std::string &namespaceName, const std::function<void()> &work) {
    const std::string path = std::string(kNamespaceDirectory) + "/" + namespaceName;
    // A missing namespace file gives false before any thread is started.
    const UniqueFd namespaceFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!namespaceFile.isValid()) {
        return false;
    }
    bool entered = false;
    // Only this thread changes namespace; the test's own threads stay put.
    std::thread worker([&] {
        if (setns(namespaceFile.get(), CLONE_NEWNET) != 0) {
            return;
        }
        entered = true;
        work();
    });
    // entered is written only by the worker and read after join, which orders the two accesses.
    worker.join();
    return entered;
}

std::unique_ptr<VethNamespace> VethNamespace::create(std::string &error) {
    // Swept before anything of this process is named, so a dead process's leftovers with the same
    // id are gone first.
    sweepStaleNamespaces(kNamespacePrefix);
    const std::string pid = std::to_string(getpid());
    const std::string serial = std::to_string(pairCounter.fetch_add(1));
    std::unique_ptr<VethNamespace> pair(new VethNamespace);
    // With process id 4321 and serial 0: "brindle-test-4321-0", "bt4321h0" and "bt4321n0".
    pair->namespaceName_ = kNamespacePrefix + pid + "-" + serial;
    // Device names are limited to 15 characters.
    pair->hostDevice_ = "bt" + pid + "h" + serial;
    pair->namespaceDevice_ = "bt" + pid + "n" + serial;
    // The namespace device differs from the host device only in one letter, so checking one length
    // covers both.
    if (pair->hostDevice_.size() > 15) {
        error = "device name " + pair->hostDevice_ + " is too long";
        return nullptr;
    }

    if (!runChecked({"ip", "netns", "add", pair->namespaceName_}, error)) {
        return nullptr;
    }
    // Each flag is set as soon as its object exists; returning null destroys pair, and its
    // destructor removes exactly what was made.
    pair->namespaceCreated_ = true;
    if (!runChecked({"ip", "link", "add", pair->hostDevice_, "type", "veth", "peer", "name",
                     pair->namespaceDevice_, "netns", pair->namespaceName_},
                    error)) {
        return nullptr;
    }
    pair->linkCreated_ = true;

    // /proc/sys/net shows the calling thread's namespace, so the host end is set here and the
    // inside end only from a thread that has entered the namespace.
    disableIpv6(pair->hostDevice_);
    const std::string inside = pair->namespaceDevice_;
    if (!runInNamespace(pair->namespaceName_, [&] { disableIpv6(inside); })) {
        error = "cannot enter namespace " + pair->namespaceName_;
        return nullptr;
    }
    std::vector<std::string> insideOffloads = {"ip", "netns", "exec", pair->namespaceName_};
    for (const std::string &word : offloadsOff(inside)) {
        insideOffloads.push_back(word);
    }
    // Evaluation stops at the first failing command, whose message stays in error.
    if (!runChecked(offloadsOff(pair->hostDevice_), error) || !runChecked(insideOffloads, error) ||
        !runChecked({"ip", "link", "set", pair->hostDevice_, "up"}, error) ||
        !runChecked({"ip", "-n", pair->namespaceName_, "link", "set", inside, "up"}, error)) {
        return nullptr;
    }
    // Only the host end is polled; the inside end is not checked.
    if (!waitUntilUp(pair->hostDevice_)) {
        error = pair->hostDevice_ + " did not come up within five seconds";
        return nullptr;
    }
    return pair;
}

VethNamespace::~VethNamespace() {
    // Deleting one end removes both at once; deleting only the namespace
    // would leave the host end around until the kernel gets to it.
    if (linkCreated_) {
        // Exit statuses here are ignored; each deletion is tried regardless.
        runCommand({"ip", "link", "del", hostDevice_});
    }
    if (namespaceCreated_) {
        runCommand({"ip", "netns", "del", namespaceName_});
    }
}

}  // namespace brindle::test

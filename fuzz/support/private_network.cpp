/*
 * Moves the process into its own network namespace and brings that namespace's loopback device up
 * so local sockets work; if a plain unshare is refused, it enters a new user namespace as well.
 * createVethPair adds a pair of virtual Ethernet devices through the ip command, with IPv6
 * disabled and a 65535-byte MTU. requirePrivateNetwork exits with status 2 rather than let a
 * target run without the namespace.
 */
#include "fuzz/support/private_network.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace brindle::fuzz {

namespace {

// The largest frame a datagram can carry, plus nothing: veth takes up to this.
constexpr const char *kVethMtu = "65535";

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    // The stream state is read after the flush, so a write that the proc file refuses is reported
    // as false.
    return static_cast<bool>(file);
}

bool bringLoopbackUp(std::string &error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // The current flags are read first so that UP and RUNNING are added and no other flag is
        // cleared.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok)
        error = std::string("cannot bring lo up: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

// Runs a program from PATH with its output silenced; true on exit status 0.
bool run(const std::vector<std::string> &argv, std::string &error) {
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to /dev/null; standard error still reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(spawned)
    // below.
    const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::string line;
    for (const std::string &arg : argv)
        line += (line.empty() ? "" : " ") + arg;
    if (spawned != 0) {
        error = "cannot run " + line + ": " + std::strerror(spawned);
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = line + " failed";
        return false;
    }
    return true;
}

}  // namespace

bool enterPrivateNetwork(std::string &error) {
    if (unshare(CLONE_NEWNET) != 0) {
        // These are read before the second unshare, because inside the new user namespace the ids
        // stay unmapped until uid_map is written.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            error = std::string("cannot create a network namespace: ") + std::strerror(errno);
            return false;
        }
        // An unprivileged process must deny setgroups before it may write gid_map; each map sends
        // id 0 inside the namespace to the caller's real id, one id wide.
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            error = "cannot map the user into the new user namespace";
            return false;
        }
    }
    return bringLoopbackUp(error);
}

bool createVethPair(const std::string &first, const std::string &second, std::string &error,
                    const std::string &firstAddress) {
    // New devices take their IPv6 setting from "default"; lo already exists.
    writeFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    if (!run({"ip", "link", "add", first, "type", "veth", "peer", "name", second}, error))
        return false;
    if (!firstAddress.empty() && !run({"ip", "link", "set", first, "address", firstAddress}, error))
        return false;
    for (const std::string &device : {first, second}) {
        // The setting is also written per device, in case the default did not take effect; this
        // result is ignored as well.
        writeFile("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6", "1");
        if (!run({"ip", "link", "set", device, "mtu", kVethMtu, "up"}, error))
            return false;
    }
    return true;
}

void requirePrivateNetwork() {
    std::string error;
    if (!enterPrivateNetwork(error)) {
        std::fprintf(stderr, "fuzz target refuses to run outside a private network: %s\n",
                     error.c_str());
        std::exit(2);
    }
}

}  // namespace brindle::fuzz

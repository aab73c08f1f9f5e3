#include "doctor_site.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <unistd.h>

#include "support/netns.h"

namespace brindle::test {

namespace {

constexpr char kPrefix[] = "brindle-doctor-";
constexpr char kNamespaceDirectory[] = "/run/netns";

std::atomic<int> siteCounter{0};

bool run(const std::vector<std::string> &argv, std::string &error) {
    std::string output;
    if (runCommand(argv, &output) == 0)
        return true;
    error.clear();
    for (const std::string &word : argv)
        error += word + " ";
    error += "failed: " + output;
    return false;
}

bool processAlive(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

void sweepStaleNamespaces() {
    DIR *directory = opendir(kNamespaceDirectory);
    if (directory == nullptr)
        return;
    const size_t prefixLength = std::strlen(kPrefix);
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefixLength, kPrefix) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + prefixLength, nullptr, 10);
        if (pid > 0 && !processAlive(static_cast<pid_t>(pid)))
            stale.push_back(name);
    }
    closedir(directory);
    for (const std::string &name : stale)
        runCommand({"ip", "netns", "del", name});
}

// IPv6 off, so that the kernel sends nothing of its own on the devices.
bool disableIpv6(const std::string &name) {
    return runInNamespace(name, [] {
        for (const char *path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                                 "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
            std::ofstream file(path);
            if (file)
                file << "1";
        }
    });
}

}  // namespace

std::unique_ptr<DoctorSite> DoctorSite::create(int lanCount, std::string &error) {
    sweepStaleNamespaces();
    std::unique_ptr<DoctorSite> site(new DoctorSite);
    const std::string base =
        kPrefix + std::to_string(getpid()) + "-" + std::to_string(siteCounter++);
    site->machine_ = base + "-machine";
    if (!site->addNamespace(site->machine_, error))
        return nullptr;
    for (int number = 1; number <= lanCount; ++number) {
        const std::string console = base + "-console" + std::to_string(number);
        const std::string lan = site->lanDevice(number);
        if (!site->addNamespace(console, error) ||
            !run({"ip", "-n", site->machine_, "link", "add", lan, "type", "veth", "peer", "name",
                  kConsoleEnd, "netns", console},
                 error) ||
            !run({"ip", "-n", site->machine_, "link", "set", lan, "up"}, error) ||
            !run({"ip", "-n", console, "link", "set", kConsoleEnd, "up"}, error))
            return nullptr;
        site->consoles_.push_back(console);
    }
    return site;
}

bool DoctorSite::addNamespace(const std::string &name, std::string &error) {
    if (!run({"ip", "netns", "add", name}, error))
        return false;
    namespaces_.push_back(name);
    if (!disableIpv6(name)) {
        error = "cannot enter namespace " + name;
        return false;
    }
    return run({"ip", "-n", name, "link", "set", "lo", "up"}, error);
}

bool DoctorSite::dropUdpTo(uint16_t port, std::string &error) {
    const std::vector<std::string> nft = {"ip", "netns", "exec", machine_, "nft"};
    auto with = [&nft](std::vector<std::string> words) {
        std::vector<std::string> argv = nft;
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    };
    return run(with({"add", "table", "inet", "doctor_test"}), error) &&
           run(with({"add", "chain", "inet", "doctor_test", "input",
                     "{ type filter hook input priority 0; }"}),
               error) &&
           run(with({"add", "rule", "inet", "doctor_test", "input", "udp", "dport",
                     std::to_string(port), "drop"}),
               error);
}

DoctorSite::~DoctorSite() {
    // Devices and rules go with their namespaces; a veth goes as soon as one
    // end does.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
        runCommand({"ip", "netns", "del", *it});
}

}  // namespace brindle::test

/*
 * Builds and removes a set of Linux network namespaces by running the ip and nft tools. create
 * first sweeps namespaces left with the shared prefix, then makes the machine namespace and, for
 * each LAN number, a console namespace joined to it by a veth pair: lanN on the machine side,
 * kConsoleEnd on the console side, both set up. addNamespace records every namespace in
 * namespaces_, and the destructor deletes them in reverse order, which also takes the veths and
 * nft rules inside them. dropUdpTo adds a table, an input chain and a drop rule in the machine
 * namespace.
 */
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

// The process id in the name keeps separate test processes apart, and this atomic counter keeps
// sites within one process apart, even when they are built from several threads.
std::atomic<int> siteCounter{0};

}  // namespace

std::unique_ptr<DoctorSite> DoctorSite::create(int lanCount, std::string &error) {
    sweepStaleNamespaces(kPrefix);
    std::unique_ptr<DoctorSite> site(new DoctorSite);
    const std::string base =
        kPrefix + std::to_string(getpid()) + "-" + std::to_string(siteCounter++);
    site->machine_ = base + "-machine";
    // On any failed step the returned null releases the partly built site, and its destructor
    // deletes the namespaces already recorded.
    if (!site->addNamespace(site->machine_, error))
        return nullptr;
    for (int number = 1; number <= lanCount; ++number) {
        const std::string console = base + "-console" + std::to_string(number);
        const std::string lan = site->lanDevice(number);
        if (!site->addNamespace(console, error) ||
            !runChecked({"ip", "-n", site->machine_, "link", "add", lan, "type", "veth", "peer",
                         "name", kConsoleEnd, "netns", console},
                        error) ||
            !runChecked({"ip", "-n", site->machine_, "link", "set", lan, "up"}, error) ||
            !runChecked({"ip", "-n", console, "link", "set", kConsoleEnd, "up"}, error))
            return nullptr;
        site->consoles_.push_back(console);
    }
    return site;
}

bool DoctorSite::addNamespace(const std::string &name, std::string &error) {
    return addQuietNamespace(name, namespaces_, error);
}

bool DoctorSite::dropUdpTo(uint16_t port, std::string &error) {
    const std::vector<std::string> nft = {"ip", "netns", "exec", machine_, "nft"};
    auto with = [&nft](std::vector<std::string> words) {
        std::vector<std::string> argv = nft;
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    };
    // The three commands must run in this order, since a rule needs its chain and a chain needs
    // its table; && stops at the first failure and leaves its message in error.
    return runChecked(with({"add", "table", "inet", "doctor_test"}), error) &&
           runChecked(with({"add", "chain", "inet", "doctor_test", "input",
                            "{ type filter hook input priority 0; }"}),
                      error) &&
           runChecked(with({"add", "rule", "inet", "doctor_test", "input", "udp", "dport",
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

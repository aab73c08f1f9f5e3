#include "site_network.h"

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

constexpr char kPrefix[] = "brindle-e2e-";
constexpr char kNamespaceDirectory[] = "/run/netns";
constexpr char kBridge[] = "br0";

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

bool processAlive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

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

// IPv6 off, so that the kernel sends nothing of its own on the test's
// devices; written from a thread inside the namespace.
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

std::unique_ptr<SiteNetwork> SiteNetwork::create(const std::vector<std::string> &siteNames,
                                                 std::string &error) {
    sweepStaleNamespaces();
    std::unique_ptr<SiteNetwork> network(new SiteNetwork);
    network->internet_ = kPrefix + std::to_string(getpid()) + "-net";
    const std::string &net = network->internet_;
    if (!network->addNamespace(net, error) ||
        !run({"ip", "-n", net, "link", "add", kBridge, "type", "bridge"}, error) ||
        !run({"ip", "-n", net, "addr", "add", std::string(kInternetAddress) + "/24", "dev",
              kBridge},
             error) ||
        !run({"ip", "-n", net, "link", "set", kBridge, "up"}, error))
        return nullptr;
    int number = 1;
    for (const std::string &name : siteNames) {
        if (!network->addSite(name, number++, error))
            return nullptr;
    }
    return network;
}

bool SiteNetwork::addNamespace(const std::string &name, std::string &error) {
    if (!run({"ip", "netns", "add", name}, error))
        return false;
    namespaces_.push_back(name);
    if (!disableIpv6(name)) {
        error = "cannot enter namespace " + name;
        return false;
    }
    return run({"ip", "-n", name, "link", "set", "lo", "up"}, error);
}

bool SiteNetwork::addSite(const std::string &name, int number, std::string &error) {
    Site site;
    site.name = name;
    site.address = "10.200.0." + std::to_string(number);
    site.siteNamespace = kPrefix + std::to_string(getpid()) + "-site-" + name;
    site.consoleNamespace = kPrefix + std::to_string(getpid()) + "-console-" + name;
    const std::string bridgePort = "site-" + name;
    if (!addNamespace(site.siteNamespace, error) || !addNamespace(site.consoleNamespace, error))
        return false;
    const std::string &s = site.siteNamespace;
    if (!run({"ip", "-n", s, "link", "add", kSiteDevice, "type", "veth", "peer", "name",
              bridgePort, "netns", internet_},
             error) ||
        !run({"ip", "-n", s, "addr", "add", site.address + "/24", "dev", kSiteDevice}, error) ||
        !run({"ip", "-n", s, "link", "set", kSiteDevice, "up"}, error) ||
        !run({"ip", "-n", internet_, "link", "set", bridgePort, "master", kBridge}, error) ||
        !run({"ip", "-n", internet_, "link", "set", bridgePort, "up"}, error) ||
        !run({"ip", "-n", s, "link", "add", kLanDevice, "type", "veth", "peer", "name",
              kConsoleDevice, "netns", site.consoleNamespace},
             error) ||
        !run({"ip", "-n", s, "link", "set", kLanDevice, "up"}, error) ||
        !run({"ip", "-n", site.consoleNamespace, "link", "set", kConsoleDevice, "up"}, error))
        return false;
    sites_.push_back(site);
    return true;
}

const Site &SiteNetwork::site(const std::string &name) const {
    for (const Site &each : sites_) {
        if (each.name == name)
            return each;
    }
    std::abort();
}

SiteNetwork::~SiteNetwork() {
    // Devices go with their namespaces; a veth goes as soon as one end does.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
        runCommand({"ip", "netns", "del", *it});
}

}  // namespace brindle::test

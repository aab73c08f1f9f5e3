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
constexpr char kBridge[] = "br0";

}  // namespace

std::unique_ptr<SiteNetwork> SiteNetwork::create(const std::vector<std::string> &siteNames,
                                                 std::string &error) {
    sweepStaleNamespaces(kPrefix);
    std::unique_ptr<SiteNetwork> network(new SiteNetwork);
    network->internet_ = kPrefix + std::to_string(getpid()) + "-net";
    const std::string &net = network->internet_;
    if (!network->addNamespace(net, error) ||
        !runChecked({"ip", "-n", net, "link", "add", kBridge, "type", "bridge"}, error) ||
        !runChecked(
            {"ip", "-n", net, "addr", "add", std::string(kInternetAddress) + "/24", "dev", kBridge},
            error) ||
        !runChecked({"ip", "-n", net, "link", "set", kBridge, "up"}, error))
        return nullptr;
    int number = 1;
    for (const std::string &name : siteNames) {
        if (!network->addSite(name, number++, error))
            return nullptr;
    }
    return network;
}

bool SiteNetwork::addNamespace(const std::string &name, std::string &error) {
    return addQuietNamespace(name, namespaces_, error);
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
    if (!runChecked({"ip", "-n", s, "link", "add", kSiteDevice, "type", "veth", "peer", "name",
                     bridgePort, "netns", internet_},
                    error) ||
        !runChecked({"ip", "-n", s, "addr", "add", site.address + "/24", "dev", kSiteDevice},
                    error) ||
        !runChecked({"ip", "-n", s, "link", "set", kSiteDevice, "up"}, error) ||
        !runChecked({"ip", "-n", internet_, "link", "set", bridgePort, "master", kBridge}, error) ||
        !runChecked({"ip", "-n", internet_, "link", "set", bridgePort, "up"}, error) ||
        !runChecked({"ip", "-n", s, "link", "add", kLanDevice, "type", "veth", "peer", "name",
                     kConsoleDevice, "netns", site.consoleNamespace},
                    error) ||
        !runChecked({"ip", "-n", s, "link", "set", kLanDevice, "up"}, error) ||
        !runChecked({"ip", "-n", site.consoleNamespace, "link", "set", kConsoleDevice, "up"},
                    error))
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

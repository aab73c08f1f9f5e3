#pragma once

// The network of the end-to-end tests, built from namespaces of the test's
// own: a test internet (a bridge inside a namespace, which also holds the
// master server and the test's delaying forwarder at kInternetAddress), and
// sites, each a namespace with its own internet address on the device
// "wan" and a LAN veth "lan" to a console namespace whose end is "eth0".
// Names carry the test process's id; the destructor deletes every namespace
// (and with them every device), and leftovers of crashed runs are swept
// away when a network is built.

#include <memory>
#include <string>
#include <vector>

namespace brindle::test {

constexpr char kInternetAddress[] = "10.200.0.254";
constexpr char kSiteDevice[] = "wan";
constexpr char kLanDevice[] = "lan";
constexpr char kConsoleDevice[] = "eth0";

struct Site {
    std::string name;              // "a", "b", ...
    std::string address;           // its address on the test internet
    std::string siteNamespace;     // where the relay runs
    std::string consoleNamespace;  // where the console simulator runs
};

class SiteNetwork {
public:
    // Null with error set when any step fails; nothing is left behind.
    static std::unique_ptr<SiteNetwork> create(const std::vector<std::string> &siteNames,
                                               std::string &error);
    ~SiteNetwork();
    SiteNetwork(const SiteNetwork &) = delete;
    SiteNetwork &operator=(const SiteNetwork &) = delete;

    const std::string &internetNamespace() const { return internet_; }
    // The site of that name; the sites' addresses are .1, .2, ... in order.
    const Site &site(const std::string &name) const;

private:
    SiteNetwork() = default;
    bool addNamespace(const std::string &name, std::string &error);
    bool addSite(const std::string &name, int number, std::string &error);

    std::string internet_;
    std::vector<Site> sites_;
    std::vector<std::string> namespaces_;
};

}  // namespace brindle::test

/*
 * Builds the test's home network out of network namespaces joined by veth pairs, loads nftables
 * rules into the routers, and runs a real miniupnpd in the router namespace. create() sweeps
 * leftovers of earlier runs and hands back a site only once build() has finished. build() creates
 * every namespace through addNamespace(), which records each name so that the destructor can stop
 * the daemon and delete the namespaces. The setup commands all go through runChecked, and the
 * first one that fails stops the chain and leaves its message in error. runOnThisThreadIn and
 * waitFor are general helpers for tests that need to enter these namespaces or poll them.
 */
#include "router_site.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "support/netns.h"

namespace brindle::test {

namespace {

// Prefix shared by every namespace name this file creates, so sweepStaleNamespaces can find the
// ones left behind by crashed runs.
constexpr char kPrefix[] = "bpm";
constexpr char kMiniupnpd[] = "/usr/sbin/miniupnpd";
constexpr std::chrono::milliseconds kDaemonStartCap{5000};

// Atomic, so sites built at the same time in one process still get different name stems.
std::atomic<int> siteCounter{0};

// The chains miniupnpd fills, and the masquerade on the outside link: what
// the package's own start script would make if it had the file it reads.
std::string routerRules(const std::string &outsideDevice) {
    return "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept;\n"
           "    jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
           "    jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
           "    jump postrouting_miniupnpd; oifname \"" +
           outsideDevice +
           "\" masquerade; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
}

// Used only for the upstream router: it masquerades whatever leaves through outsideDevice, the way
// a provider's NAT would.
std::string masqueradeRules(const std::string &outsideDevice) {
    return "table inet upstream {\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
           "    oifname \"" +
           outsideDevice +
           "\" masquerade; }\n"
           "}\n";
}

// Writes the rules to a scratch file and loads them with nft -f inside the namespace, so all the
// tables and chains arrive in one load.
bool loadRules(const std::string &ns, const std::string &rules, const std::string &file,
               std::string &error) {
    std::ofstream(file) << rules;
    return runChecked({"ip", "netns", "exec", ns, "nft", "-f", file}, error);
}

// Makes the veth pair inside namespace a, moves the bDevice end into namespace b, and then brings
// both ends up. This has to run after both namespaces exist.
bool link(const std::string &a, const std::string &aDevice, const std::string &b,
          const std::string &bDevice, std::string &error) {
    return runChecked({"ip", "-n", a, "link", "add", aDevice, "type", "veth", "peer", "name",
                       bDevice, "netns", b},
                      error) &&
           runChecked({"ip", "-n", a, "link", "set", aDevice, "up"}, error) &&
           runChecked({"ip", "-n", b, "link", "set", bDevice, "up"}, error);
}

bool address(const std::string &ns, const std::string &device, const std::string &cidr,
             std::string &error) {
    return runChecked({"ip", "-n", ns, "addr", "add", cidr, "dev", device}, error);
}

bool forwarding(const std::string &ns, std::string &error) {
    return runChecked({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"}, error);
}

}  // namespace

// The current namespace is opened before the move because setns needs that handle to come back.
// Returns false when either namespace cannot be opened, when entering fails (work then never
// runs), or when the move back fails after work has run.
bool runOnThisThreadIn(const std::string &ns, const std::function<void()> &work) {
    const UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const UniqueFd target(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    bool moved = own.isValid() && target.isValid() && ::setns(target.get(), CLONE_NEWNET) == 0;
    if (moved) {
        work();
        moved = ::setns(own.get(), CLONE_NEWNET) == 0;
    }
    return moved;
}

// The condition is checked once more after the deadline is reached, so a condition that already
// holds returns true even when cap is zero.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds cap) {
    const auto end = std::chrono::steady_clock::now() + cap;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::unique_ptr<RouterSite> RouterSite::create(const RouterOptions &options, std::string &error) {
    // Leftovers from crashed runs are cleared before new names are made, so stale namespaces with
    // the prefix do not pile up.
    sweepStaleNamespaces(kPrefix);
    std::unique_ptr<RouterSite> site(new RouterSite);
    if (!site->files_.isValid()) {
        error = "no scratch directory";
        return nullptr;
    }
    if (!site->build(options, error))
        return nullptr;
    return site;
}

bool RouterSite::addNamespace(const std::string &name, std::string &error) {
    return addQuietNamespace(name, namespaces_, error);
}

bool RouterSite::build(const RouterOptions &options, std::string &error) {
    // Example: with pid 4242 and counter 0 the stem is "bpm4242-0", which gives the namespaces
    // "bpm4242-0h", "bpm4242-0r" and "bpm4242-0o".
    const std::string stem =
        kPrefix + std::to_string(getpid()) + "-" + std::to_string(siteCounter.fetch_add(1));
    host_ = stem + "h";
    router_ = stem + "r";
    outside_ = stem + "o";
    upstream_ = options.upstream;
    if (!addNamespace(host_, error) || !addNamespace(router_, error) ||
        !addNamespace(outside_, error))
        return false;
    // The host's default route points at the router's LAN address, so everything the host sends
    // off the LAN goes through the router and its masquerade.
    if (!link(host_, "eth0", router_, "lan", error) ||
        !address(host_, "eth0", std::string(kHostAddress) + "/24", error) ||
        !address(router_, "lan", std::string(kRouterLanAddress) + "/24", error) ||
        !runChecked({"ip", "-n", host_, "route", "add", "default", "via", kRouterLanAddress},
                    error))
        return false;
    if (options.secondLanAddress &&
        !address(host_, "eth0", std::string(kSecondLanAddress) + "/24", error))
        return false;
    if (!forwarding(router_, error) ||
        !loadRules(router_, routerRules("wan"), files_.file("router.nft"), error))
        return false;
    // Without an upstream router, the router's wan link lands directly on the outside machine's
    // subnet, so the router needs no default route.
    if (!upstream_) {
        return link(router_, "wan", outside_, "eth0", error) &&
               address(router_, "wan", std::string(kRouterOutside) + "/24", error) &&
               address(outside_, "eth0", std::string(kOutsideBesideRouter) + "/24", error);
    }
    // The router's default route goes through the upstream router's inner address, and the
    // upstream router then masquerades out of "outer" a second time. This is the double NAT a
    // provider's NAT creates.
    upstreamName_ = stem + "u";
    return addNamespace(upstreamName_, error) &&
           link(router_, "wan", upstreamName_, "inner", error) &&
           address(router_, "wan", std::string(kRouterOutside) + "/24", error) &&
           address(upstreamName_, "inner", "5.27.0.254/24", error) &&
           runChecked({"ip", "-n", router_, "route", "add", "default", "via", "5.27.0.254"},
                      error) &&
           link(upstreamName_, "outer", outside_, "eth0", error) &&
           address(upstreamName_, "outer", std::string(kUpstreamOutside) + "/24", error) &&
           address(outside_, "eth0", std::string(kOutsideBehindUpstream) + "/24", error) &&
           forwarding(upstreamName_, error) &&
           loadRules(upstreamName_, masqueradeRules("outer"), files_.file("upstream.nft"), error);
}

// The daemon is stopped before its namespace is deleted. Namespaces are deleted in the reverse of
// the order they were recorded.
RouterSite::~RouterSite() {
    stopMiniupnpd();
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
        runCommand({"ip", "netns", "del", *it});
}

bool RouterSite::startMiniupnpd(const MiniupnpdOptions &options, std::string &error) {
    const std::string config = files_.file("miniupnpd.conf");
    std::ofstream out(config);
    out << "ext_ifname=wan\n"
        << "listening_ip=lan\n"
        << "enable_natpmp=" << (options.natpmp ? "yes" : "no") << "\n"
        << "enable_upnp=" << (options.upnp ? "yes" : "no") << "\n"
        << "secure_mode=" << (options.secureMode ? "yes" : "no") << "\n"
        << "lease_file=" << files_.file("miniupnpd.leases") << "\n"
        << "uuid=5b1d0c1e-27a0-4c0e-9f27-000000000027\n";
    if (options.minLifetime > 0)
        out << "min_lifetime=" << options.minLifetime << "\n";
    if (options.maxLifetime > 0)
        out << "max_lifetime=" << options.maxLifetime << "\n";
    out << "allow 1024-65535 10.27.0.0/24 1024-65535\n"
        << "deny 0-65535 0.0.0.0/0 0-65535\n";
    out.close();
    ChildOptions child;
    child.argv = {kMiniupnpd, "-f", config, "-P", files_.file("miniupnpd.pid"), "-d"};
    child.networkNamespace = router_;
    child.errorFile = files_.file("miniupnpd.log");
    child.outputFile = files_.file("miniupnpd.out");
    miniupnpd_ = ChildProcess::start(child, error);
    if (!miniupnpd_)
        return false;
    // Readiness is judged from the daemon's log. It waits for the NAT-PMP listening line when
    // NAT-PMP is on, and for the HTTP line otherwise.
    const std::string ready = options.natpmp ? "Listening for NAT-PMP" : "HTTP listening on port";
    const auto end = std::chrono::steady_clock::now() + kDaemonStartCap;
    while (std::chrono::steady_clock::now() < end) {
        if (miniupnpdLog().find(ready) != std::string::npos)
            return true;
        // If the daemon has exited, the loop stops at once instead of waiting out the full 5 s
        // cap, and the log ends up in error.
        if (!miniupnpd_->running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "miniupnpd did not start: " + miniupnpdLog();
    return false;
}

std::string RouterSite::miniupnpdLog() const {
    return readWholeFile(files_.file("miniupnpd.log"));
}

void RouterSite::stopMiniupnpd() {
    if (miniupnpd_)
        miniupnpd_->stop(SIGTERM);
    miniupnpd_.reset();
}

// Turning silence off deletes the quiet_natpmp table, so that call fails unless silencing was
// turned on before.
bool RouterSite::silenceNatPmp(bool silent, std::string &error) {
    if (!silent)
        return runChecked(
            {"ip", "netns", "exec", router_, "nft", "delete", "table", "inet", "quiet_natpmp"},
            error);
    // The input chain is hooked at priority -10, which runs it ahead of priority-0 input chains.
    // It drops UDP to port 5351 without any reply.
    return runChecked(
               {"ip", "netns", "exec", router_, "nft", "add", "table", "inet", "quiet_natpmp"},
               error) &&
           runChecked({"ip", "netns", "exec", router_, "nft", "add", "chain", "inet",
                       "quiet_natpmp", "input", "{ type filter hook input priority -10 ; }"},
                      error) &&
           runChecked({"ip", "netns", "exec", router_, "nft", "add", "rule", "inet", "quiet_natpmp",
                       "input", "udp", "dport", "5351", "drop"},
                      error);
}

std::string RouterSite::redirectRules() const {
    std::string rules;
    runCommand({"ip", "netns", "exec", router_, "nft", "list", "chain", "inet", "filter",
                "prerouting_miniupnpd"},
               &rules);
    return rules;
}

// The trailing space keeps port 80 from matching a rule for port 8080.
bool RouterSite::forwards(uint16_t port) const {
    return redirectRules().find("dport " + std::to_string(port) + " ") != std::string::npos;
}

}  // namespace brindle::test

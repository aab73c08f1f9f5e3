#pragma once

// A home network built from namespaces of the test's own: the host machine
// ("eth0", 10.27.0.2, gateway 10.27.0.1), a router that masquerades its LAN
// behind its outside link with nftables, and an outside machine on the
// router's outside network. The router's outside address is one miniupnpd
// takes for public; it exists only inside these namespaces. With an upstream
// router, a second masquerading router sits between the first and the
// outside machine, as a provider's NAT does. Names carry the test process's
// id and a counter; the destructor stops every daemon and deletes every
// namespace, and leftovers of crashed runs are swept away when a site is
// built.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_directory.h"

namespace brindle::test {

constexpr char kHostAddress[] = "10.27.0.2";
constexpr char kSecondLanAddress[] = "10.27.0.3";
constexpr char kRouterLanAddress[] = "10.27.0.1";
constexpr char kRouterOutside[] = "5.27.0.1";
// Without an upstream router the outside machine sits beside the router;
// with one, behind the upstream router's own outside address.
constexpr char kOutsideBesideRouter[] = "5.27.0.2";
constexpr char kUpstreamOutside[] = "6.27.0.1";
constexpr char kOutsideBehindUpstream[] = "6.27.0.2";

struct RouterOptions {
    bool upstream = false;
    // A second address on the host's LAN device, another machine's.
    bool secondLanAddress = false;
};

struct MiniupnpdOptions {
    bool natpmp = true;
    bool upnp = true;
    // Off lets one LAN machine map to another's address.
    bool secureMode = true;
    // Lifetimes the router grants to NAT-PMP; 0 leaves miniupnpd's own.
    int minLifetime = 0;
    int maxLifetime = 0;
};

// Polls condition every 20 ms until it holds or cap has passed.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds cap);

// Runs work with this very thread moved into the named network namespace,
// and moves it back; threads work starts are in that namespace too. False
// when it cannot move. For what must run on the process's first thread: the
// port mapping libraries find the gateway in /proc/self/net, which follows
// that thread.
bool runOnThisThreadIn(const std::string &ns, const std::function<void()> &work);

class RouterSite {
public:
    // Null with error set when any step fails; nothing is left behind.
    static std::unique_ptr<RouterSite> create(const RouterOptions &options, std::string &error);
    ~RouterSite();
    RouterSite(const RouterSite &) = delete;
    RouterSite &operator=(const RouterSite &) = delete;

    const std::string &host() const { return host_; }
    const std::string &router() const { return router_; }
    const std::string &outside() const { return outside_; }
    // Where the outside machine is, and the address the router's LAN shows
    // to it.
    const char *outsideAddress() const {
        return upstream_ ? kOutsideBehindUpstream : kOutsideBesideRouter;
    }

    // miniupnpd from Debian in the router, with a config, pid file and lease
    // file of its own; waits until it listens.
    bool startMiniupnpd(const MiniupnpdOptions &options, std::string &error);
    // Its log so far.
    std::string miniupnpdLog() const;
    void stopMiniupnpd();

    // From now on the router drops NAT-PMP requests without a word (true),
    // as one that hangs does, or takes them again (false).
    bool silenceNatPmp(bool silent, std::string &error);

    // The router's redirect chain as nftables lists it.
    std::string redirectRules() const;
    bool forwards(uint16_t port) const;

    const ScratchDirectory &files() const { return files_; }

private:
    RouterSite() = default;
    bool build(const RouterOptions &options, std::string &error);
    bool addNamespace(const std::string &name, std::string &error);

    ScratchDirectory files_;
    std::string host_, router_, outside_, upstreamName_;
    bool upstream_ = false;
    std::vector<std::string> namespaces_;
    std::unique_ptr<ChildProcess> miniupnpd_;
};

}  // namespace brindle::test

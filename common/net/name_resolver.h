#pragma once

// Turns a host name into addresses without blocking the caller: the
// system's own resolver (hosts file, name service switch, DNS, multicast
// names) runs on the C library's helper thread, and the answer is signalled
// on a descriptor that the caller's loop waits on like any socket.

#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "common/net/poll_task.h"

namespace brindle::net {

// One address as the resolver gave it, with its length.
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The resolver's question: what getaddrinfo's hints say.
struct ResolveHints {
    int family = AF_UNSPEC;
    int socketType = 0;
    int protocol = 0;
};

class NameResolver : public PollTask {
public:
    NameResolver();
    // A look-up still running is left to finish on its own; its answer is
    // dropped then.
    ~NameResolver() override;
    NameResolver(const NameResolver &) = delete;
    NameResolver &operator=(const NameResolver &) = delete;

    // service is a port number as text or a service name; empty for none.
    // An empty host fails at once instead of naming this machine. A numeric
    // address is answered before this returns.
    void start(const std::string &host, const std::string &service, ResolveHints hints);

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override { return kNever; }
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime) override {}
    bool finished() const override { return finished_; }

    // The addresses in the resolver's order; empty when the name did not
    // resolve. The first is the one callers take.
    const std::vector<ResolvedAddress> &addresses() const { return addresses_; }
    bool resolved() const { return !addresses_.empty(); }
    // The resolver's reason when it did not.
    const std::string &error() const { return error_; }

    // What one look-up shares with the library's notification.
    struct Request;

private:
    void collect();
    void fail(std::string reason);

    std::shared_ptr<Request> request_;
    std::vector<ResolvedAddress> addresses_;
    std::string error_;
    bool finished_ = true;
};

}  // namespace brindle::net

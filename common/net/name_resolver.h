#pragma once

// Turns a host name into addresses without blocking the caller: the
// system's own resolver (hosts file, name service switch, DNS, multicast
// names) runs on the C library's helper thread, and the answer is signalled
// on a descriptor that the caller's loop waits on like any socket.

#include <memory>
#include <string>
#include <vector>

#include "common/net/name_query.h"
#include "common/net/poll_task.h"

namespace brindle::net {

class NameResolver : public PollTask {
public:
    NameResolver();
    // A look-up still running is left to finish on its own; its answer is
    // dropped then.
    ~NameResolver() override;
    NameResolver(const NameResolver &) = delete;
    NameResolver &operator=(const NameResolver &) = delete;

    // An empty host fails at once instead of naming this machine. A numeric
    // address is answered before this returns, and so is every numericOnly
    // query.
    void start(const NameQuery &query);

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override { return kNever; }
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime) override {}
    bool finished() const override { return finished_; }

    // What the resolver answered, once finished.
    const NameAnswer &answer() const { return answer_; }
    // The addresses in the resolver's order; empty when the name did not
    // resolve. The first is the one callers take.
    const std::vector<ResolvedAddress> &addresses() const { return answer_.addresses; }
    bool resolved() const { return answer_.resolved(); }
    // The resolver's reason when it did not.
    const std::string &error() const { return answer_.error; }

    // What one look-up shares with the library's notification.
    struct Request;

private:
    void collect();
    void finish(NameAnswer answer);

    std::shared_ptr<Request> request_;
    NameAnswer answer_;
    bool finished_ = true;
};

}  // namespace brindle::net

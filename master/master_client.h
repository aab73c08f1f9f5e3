#pragma once

// The master server's TCP requests, each on its own short connection to the
// server named in the settings file (read anew at every call). They block
// until the exchange ends or a time-out runs out, and answer with a
// MasterResult: NoSuchChannel comes from verify only, Taken from lease and
// verify.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <QByteArray>

#include "common/clock.h"
#include "master/master_exchange.h"
#include "master/master_wire.h"
#include "settings/settings.h"

namespace brindle {

// Where the TCP requests go: a host name or address and a port, both as the
// texts the resolver takes. The plain functions below use the one that the
// settings file names at the moment of each call; the ...At forms serve a
// caller that overrides it for one run.
struct MasterEndpoint {
    QByteArray host;
    QByteArray tcpPort;
};

MasterEndpoint masterEndpointFromSettings(const settings::File &file = settings::File());

// The requests as queries for a MasterExchange, for callers that must not
// wait: the blocking functions below run the same queries to their end.
// Lease and verify give nothing when the request line would not fit.
std::optional<MasterQuery> leaseQuery(const char *channel, const char *code,
                                      std::chrono::milliseconds timeout = kMasterTimeout);
std::optional<MasterQuery> verifyQuery(const char *channel, const char *code,
                                       std::chrono::milliseconds timeout = kMasterTimeout);
// capacity bytes of reply at most, as getPublicIp takes it.
MasterQuery publicIpQuery(size_t capacity, std::chrono::milliseconds timeout = kMasterTimeout);
// Starts the query at the master server's TCP port.
void startExchange(MasterExchange &exchange, const MasterEndpoint &master, MasterQuery query,
                   net::SteadyTime now);
// What a finished lease (verify false) or verify exchange answered.
MasterResult ownershipResult(const MasterExchange &exchange, bool verify);

// A task of master server requests one after the other, each started when
// the one before has answered: it hands the loop's reports to the request in
// flight and calls answered() when that one has finished.
class MasterRequestSequence : public net::PollTask {
public:
    void addWatches(std::vector<net::Watch> &watches) const override {
        exchange_.addWatches(watches);
    }
    net::SteadyTime deadline() const override { return exchange_.deadline(); }
    void onReady(int fd, unsigned events, net::SteadyTime now) override;
    void onTime(net::SteadyTime now) override;
    bool finished() const override { return done_; }

protected:
    // Starts the next request at now; a request that does not fit ends the
    // sequence through answered() with NoExchange.
    void ask(const MasterEndpoint &master, std::optional<MasterQuery> query, net::SteadyTime now);
    // The request in flight has finished at now: ask again or call finish().
    virtual void answered(net::SteadyTime now) = 0;
    void finish() { done_ = true; }
    // What the request answered to lease (verify false) or verify; a
    // request refused before it went out gives NoExchange.
    MasterResult ownershipAnswer(bool verify) const;

private:
    void afterProgress(net::SteadyTime now);

    MasterExchange exchange_;
    bool done_ = true;
    bool refused_ = false;
};

// The blocking requests below measure their time-outs on the clock they are
// given: the process's steady clock unless a test drives its own.

// Sends request (length bytes) and reads one reply line into reply: on Ok
// the line is there without line end or terminator, its length in
// replyLength when that is not null.
[[nodiscard]] MasterResult masterRequest(const char *request, size_t length, char *reply,
                                         size_t capacity, size_t *replyLength = nullptr,
                                         std::chrono::milliseconds timeout = kMasterTimeout,
                                         const Clock &clock = steadyClock());

[[nodiscard]] MasterResult masterRequestAt(const MasterEndpoint &master, const char *request,
                                           size_t length, char *reply, size_t capacity,
                                           size_t *replyLength = nullptr,
                                           std::chrono::milliseconds timeout = kMasterTimeout,
                                           const Clock &clock = steadyClock());

// channel and code are zero-terminated Latin-1 texts. A request line that
// would not fit its buffer is refused with NoExchange before any connection.
[[nodiscard]] MasterResult leaseChannel(const char *channel, const char *code,
                                        std::chrono::milliseconds timeout = kMasterTimeout,
                                        const Clock &clock = steadyClock());
[[nodiscard]] MasterResult verifyChannel(const char *channel, const char *code,
                                         std::chrono::milliseconds timeout = kMasterTimeout,
                                         const Clock &clock = steadyClock());
[[nodiscard]] MasterResult leaseChannelAt(const MasterEndpoint &master, const char *channel,
                                          const char *code,
                                          std::chrono::milliseconds timeout = kMasterTimeout,
                                          const Clock &clock = steadyClock());
[[nodiscard]] MasterResult verifyChannelAt(const MasterEndpoint &master, const char *channel,
                                           const char *code,
                                           std::chrono::milliseconds timeout = kMasterTimeout,
                                           const Clock &clock = steadyClock());

// The reply is not terminated: zero the buffer and pass one less than its size.
[[nodiscard]] MasterResult getPublicIp(char *buffer, size_t capacity,
                                       std::chrono::milliseconds timeout = kMasterTimeout,
                                       const Clock &clock = steadyClock());
[[nodiscard]] MasterResult getPublicIpAt(const MasterEndpoint &master, char *buffer,
                                         size_t capacity,
                                         std::chrono::milliseconds timeout = kMasterTimeout,
                                         const Clock &clock = steadyClock());

// entries is passed in empty; channels are appended in reply order.
[[nodiscard]] MasterResult listChannels(std::vector<ChannelListEntry> &entries,
                                        std::chrono::milliseconds timeout = kMasterTimeout,
                                        const Clock &clock = steadyClock());

}  // namespace brindle

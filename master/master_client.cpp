/*
 * Builds the master server's TCP queries and runs them. A query either blocks through runToEnd on
 * a clock or, under MasterRequestSequence, advances step by step from a caller's loop. Lease and
 * verify share one request form (word, channel and code on one line) and one reading of the reply
 * line into a MasterResult. The plain functions read the master endpoint from the settings file at
 * each call and hand it to their ...At forms.
 */
#include "master/master_client.h"

#include <cstdio>
#include <cstring>

#include <QByteArray>

#include "common/master_protocol.h"
#include "common/net/poll_runner.h"
#include "settings/settings.h"

namespace brindle {

namespace {

// The reply buffer keeps one zero byte after the longest line accepted.
constexpr size_t kOwnershipReplySize = 512;
// Built once from the request word and the line end, and sent unchanged by every public IP query.
const std::string kGetIpRequest = std::string(kRequestGetIp) + kMasterLineEnd;

std::optional<MasterQuery> ownershipQuery(const char *word, const char *channel, const char *code,
                                          std::chrono::milliseconds timeout) {
    char request[kRequestBufferSize] = {};
    // A null channel or code is sent as an empty field, so the line keeps its three-field form.
    const int length = std::snprintf(request, sizeof request, "%s %s %s%s", word,
                                     channel ? channel : "", code ? code : "", kMasterLineEnd);
    // snprintf reports the length it wanted, so a length at or above the buffer size means the
    // line was cut. The request is then refused rather than sent short.
    if (length < 0 || static_cast<size_t>(length) >= sizeof request)
        return std::nullopt;
    MasterQuery query;
    query.request.assign(request, static_cast<size_t>(length));
    // One byte is kept free after the longest line accepted.
    query.capacity = kOwnershipReplySize - 1;
    query.timeout = timeout;
    return query;
}

MasterResult runOwnership(const MasterEndpoint &master, std::optional<MasterQuery> query,
                          bool verify, const Clock &clock) {
    // A refused request never connects and reads as NoExchange.
    if (!query)
        return MasterResult::NoExchange;
    MasterExchange exchange;
    startExchange(exchange, master, std::move(*query), clock.now());
    net::runToEnd(exchange, clock);
    return ownershipResult(exchange, verify);
}

}  // namespace

std::optional<MasterQuery> leaseQuery(const char *channel, const char *code,
                                      std::chrono::milliseconds timeout) {
    return ownershipQuery(kRequestLeaseChannel, channel, code, timeout);
}

std::optional<MasterQuery> verifyQuery(const char *channel, const char *code,
                                       std::chrono::milliseconds timeout) {
    return ownershipQuery(kRequestVerifyChannel, channel, code, timeout);
}

MasterQuery publicIpQuery(size_t capacity, std::chrono::milliseconds timeout) {
    MasterQuery query;
    query.request = kGetIpRequest;
    query.capacity = capacity;
    query.timeout = timeout;
    return query;
}

void startExchange(MasterExchange &exchange, const MasterEndpoint &master, MasterQuery query,
                   net::SteadyTime now) {
    // Host and port go to the resolver as texts; from here the exchange resolves, connects and
    // sends on its own.
    exchange.start(master.host.toStdString(), master.tcpPort.toStdString(), std::move(query), now);
}

MasterResult ownershipResult(const MasterExchange &exchange, bool verify) {
    const MasterResult result = exchange.result();
    // Failures pass through unchanged, so Taken and NoSuchChannel come only from a reply line that
    // arrived whole.
    if (result != MasterResult::Ok)
        return result;
    // Only the whole line matches.
    if (std::strcmp(exchange.line().c_str(), kAnswerTaken) == 0)
        return MasterResult::Taken;
    // For a lease the not-found line is not told apart, and it falls through to Ok.
    if (verify && std::strcmp(exchange.line().c_str(), kAnswerNotFound) == 0)
        return MasterResult::NoSuchChannel;
    // Any other line, whatever its text, counts as Ok.
    return MasterResult::Ok;
}

void MasterRequestSequence::ask(const MasterEndpoint &master, std::optional<MasterQuery> query,
                                net::SteadyTime now) {
    // Each request reopens the task, so finished() stays false while the request is in flight.
    done_ = false;
    refused_ = !query;
    // A refused query is answered at once, so answered() reads NoExchange through ownershipAnswer
    // and can end the chain.
    if (refused_) {
        answered(now);
        return;
    }
    startExchange(exchange_, master, std::move(*query), now);
    // The exchange may already have ended inside start, for example on an unresolvable host or a
    // failed connect. That case is checked here, since no report would ever arrive for it.
    afterProgress(now);
}

void MasterRequestSequence::onReady(int fd, unsigned events, net::SteadyTime now) {
    // Reports after finish() are dropped without touching the exchange.
    if (done_)
        return;
    exchange_.onReady(fd, events, now);
    afterProgress(now);
}

void MasterRequestSequence::onTime(net::SteadyTime now) {
    if (done_)
        return;
    exchange_.onTime(now);
    afterProgress(now);
}

MasterResult MasterRequestSequence::ownershipAnswer(bool verify) const {
    return refused_ ? MasterResult::NoExchange : ownershipResult(exchange_, verify);
}

void MasterRequestSequence::afterProgress(net::SteadyTime now) {
    // Once the exchange has ended, the derived class decides in answered() whether another request
    // follows or the sequence finishes.
    if (exchange_.finished())
        answered(now);
}

MasterEndpoint masterEndpointFromSettings(const settings::File &file) {
    // Both texts are taken as Latin-1 bytes, the form the resolver is given.
    return MasterEndpoint{settings::masterHost(file).toLatin1(),
                          settings::masterTcpPort(file).toLatin1()};
}

MasterResult masterRequest(const char *request, size_t length, char *reply, size_t capacity,
                           size_t *replyLength, std::chrono::milliseconds timeout,
                           const Clock &clock) {
    return masterRequestAt(masterEndpointFromSettings(), request, length, reply, capacity,
                           replyLength, timeout, clock);
}

MasterResult masterRequestAt(const MasterEndpoint &master, const char *request, size_t length,
                             char *reply, size_t capacity, size_t *replyLength,
                             std::chrono::milliseconds timeout, const Clock &clock) {
    return masterExchange(master.host.constData(), master.tcpPort.constData(), request, length,
                          reply, capacity, replyLength, timeout, clock);
}

MasterResult leaseChannel(const char *channel, const char *code, std::chrono::milliseconds timeout,
                          const Clock &clock) {
    return leaseChannelAt(masterEndpointFromSettings(), channel, code, timeout, clock);
}

MasterResult verifyChannel(const char *channel, const char *code, std::chrono::milliseconds timeout,
                           const Clock &clock) {
    return verifyChannelAt(masterEndpointFromSettings(), channel, code, timeout, clock);
}

MasterResult leaseChannelAt(const MasterEndpoint &master, const char *channel, const char *code,
                            std::chrono::milliseconds timeout, const Clock &clock) {
    return runOwnership(master, leaseQuery(channel, code, timeout), false, clock);
}

MasterResult verifyChannelAt(const MasterEndpoint &master, const char *channel, const char *code,
                             std::chrono::milliseconds timeout, const Clock &clock) {
    return runOwnership(master, verifyQuery(channel, code, timeout), true, clock);
}

MasterResult getPublicIp(char *buffer, size_t capacity, std::chrono::milliseconds timeout,
                         const Clock &clock) {
    return getPublicIpAt(masterEndpointFromSettings(), buffer, capacity, timeout, clock);
}

MasterResult getPublicIpAt(const MasterEndpoint &master, char *buffer, size_t capacity,
                           std::chrono::milliseconds timeout, const Clock &clock) {
    // No reply length is asked for, so the caller finds the end of the reply from its zeroed
    // buffer.
    return masterRequestAt(master, kGetIpRequest.c_str(), kGetIpRequest.size(), buffer, capacity,
                           nullptr, timeout, clock);
}

MasterResult listChannels(std::vector<ChannelListEntry> &entries, std::chrono::milliseconds timeout,
                          const Clock &clock) {
    MasterExchange exchange;
    // listQuery keeps only the address of entries, which lives through the whole run as the
    // caller's vector.
    startExchange(exchange, masterEndpointFromSettings(), listQuery(entries, timeout), clock.now());
    net::runToEnd(exchange, clock);
    return exchange.result();
}

}  // namespace brindle

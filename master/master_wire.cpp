/*
 * Blocking forms of the master server requests, plus the look-up reply parser. Each blocking call
 * builds a MasterQuery, starts one MasterExchange at the clock's current time, drives it with
 * net::runToEnd on that same clock, and then reads the exchange's result. No state is kept between
 * calls. parseLookupReply writes host and port only when it returns Found.
 */
#include "master/master_wire.h"

#include <cstdio>
#include <cstring>

#include "common/master_protocol.h"
#include "common/net/poll_runner.h"
#include "master/master_exchange.h"

namespace brindle {

namespace {

// Length of the not-found answer without its terminating zero. A reply that merely starts with it
// therefore counts as NotFound.
constexpr size_t kNotFoundLength = sizeof kAnswerNotFound - 1;

}  // namespace

LookupResult parseLookupReply(const char *reply, size_t size, char *host, size_t hostCapacity,
                              uint16_t *port) {
    // Replies shorter than two bytes, or longer than one receive can give, are unusable.
    if (!reply || size < 2 || size > kLookupReplySize)
        return LookupResult::Unreachable;
    // This is checked before parsing, so "not-found" followed by anything, such as a line end, is
    // NotFound.
    if (size >= kNotFoundLength && std::memcmp(reply, kAnswerNotFound, kNotFoundLength) == 0)
        return LookupResult::NotFound;

    // The host runs up to the first blank. A zero byte inside it, or no blank at all, makes the
    // reply unusable. For example, "a.b 4000" gives blank 3.
    size_t blank = 0;
    while (blank < size && reply[blank] != ' ') {
        if (reply[blank] == '\0')
            return LookupResult::Unreachable;
        ++blank;
    }
    if (blank == size)
        return LookupResult::Unreachable;

    // Whitespace after the blank is skipped. The port is the digits that follow, and anything
    // after them is ignored. A value above 65535 is refused as soon as it appears, so the sum
    // never overflows.
    size_t at = blank + 1;
    while (at < size && (reply[at] == ' ' || (reply[at] >= '\t' && reply[at] <= '\r')))
        ++at;
    unsigned long value = 0;
    bool digits = false;
    for (; at < size && reply[at] >= '0' && reply[at] <= '9'; ++at) {
        digits = true;
        value = value * 10 + static_cast<unsigned long>(reply[at] - '0');
        if (value > 65535)
            return LookupResult::Unreachable;
    }
    // A missing port and port 0 are both unusable.
    if (!digits || value == 0)
        return LookupResult::Unreachable;
    // A cut address would name some other machine.
    if (!host || blank >= hostCapacity)
        return LookupResult::Unreachable;

    // blank < hostCapacity was checked above, so the terminator still fits.
    std::memcpy(host, reply, blank);
    host[blank] = '\0';
    if (port)
        *port = static_cast<uint16_t>(value);
    return LookupResult::Found;
}

LookupResult lookupChannel(const char *channel, const sockaddr *master, socklen_t masterLength,
                           char *host, size_t hostCapacity, uint16_t *port,
                           std::chrono::milliseconds timeout, const Clock &clock) {
    // A channel too long for the request line fails here, before any connection is made.
    std::optional<MasterQuery> query = lookupQuery(channel, timeout);
    if (!query)
        return LookupResult::Unreachable;
    MasterExchange exchange;
    exchange.start(master, masterLength, std::move(*query), clock.now());
    net::runToEnd(exchange, clock);
    return exchange.lookupResult(host, hostCapacity, port);
}

MasterResult masterExchange(const char *host, const char *port, const char *request, size_t length,
                            char *reply, size_t capacity, size_t *replyLength,
                            std::chrono::milliseconds timeout, const Clock &clock) {
    // A null request, or a null reply while capacity promises room, gives NoExchange without
    // connecting.
    if (!request || (!reply && capacity > 0))
        return MasterResult::NoExchange;
    MasterQuery query;
    query.request.assign(request, length);
    query.capacity = capacity;
    query.timeout = timeout;
    MasterExchange exchange;
    // A null host becomes empty text, which start fails rather than resolving to this machine.
    exchange.start(host ? host : "", port ? port : "", std::move(query), clock.now());
    net::runToEnd(exchange, clock);
    const MasterResult result = exchange.result();
    // Only on Ok is reply written. The line carries no terminator, so replyLength is the only
    // record of where it ends.
    if (result == MasterResult::Ok) {
        std::memcpy(reply, exchange.line().data(), exchange.line().size());
        if (replyLength)
            *replyLength = exchange.line().size();
    }
    return result;
}

MasterResult listChannelsAt(const char *host, const char *port,
                            std::vector<ChannelListEntry> &entries,
                            std::chrono::milliseconds timeout, const Clock &clock) {
    MasterExchange exchange;
    // listQuery points the exchange at entries, so entries must outlive the exchange; here both
    // live within this call.
    exchange.start(host ? host : "", port ? port : "", listQuery(entries, timeout), clock.now());
    net::runToEnd(exchange, clock);
    return exchange.result();
}

}  // namespace brindle

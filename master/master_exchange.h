#pragma once

// One request to the master server on its own TCP connection, without ever
// blocking: resolve the server's name when it has one, connect, send the
// request line, read the reply, close. Every request the client makes runs
// as one of these, driven by a poll loop or by a window's event loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "common/net/name_resolver.h"
#include "common/net/poll_task.h"
#include "common/unique_fd.h"
#include "master/master_wire.h"
#include "master/master_wire_line.h"
#include "master/master_wire_list.h"

namespace brindle {

// What to send and how to read the answer.
struct MasterQuery {
    enum class Reply {
        Line,    // one line of at most capacity bytes
        Lookup,  // a channel look-up: one receive of up to kLookupReplySize bytes
        List,    // the channel list, appended to *entries
    };
    Reply reply = Reply::Line;
    std::string request;
    size_t capacity = 0;
    std::vector<ChannelListEntry> *entries = nullptr;
    // Connecting, sending and every awaited reply byte each get this long.
    std::chrono::milliseconds timeout = kMasterTimeout;
    // A bound on the whole exchange besides; zero for none.
    std::chrono::milliseconds wholeTimeout{0};
};

// What the master server's name is resolved as: any family, for TCP to port
// (a number as text).
net::NameQuery masterServerQuery(const std::string &host, const std::string &port);

// The channel list, appended to entries.
MasterQuery listQuery(std::vector<ChannelListEntry> &entries,
                      std::chrono::milliseconds timeout = kMasterTimeout);
// "lookup-channel <channel>"; nothing when the line would not fit.
std::optional<MasterQuery> lookupQuery(const char *channel,
                                       std::chrono::milliseconds timeout = kMasterTimeout);

class MasterExchange : public net::PollTask {
public:
    enum class Outcome {
        Pending,
        Replied,       // line() holds the reply line, or the look-up's bytes
        Unresolved,    // the server's name gave no address; error() says why
        NoConnection,  // could not connect or send; error() says why
        ClosedEarly,   // the server closed before a whole reply
        TimedOut,
        ReplyTooLong,  // the line, or one list record, did not fit
    };

    MasterExchange() = default;
    MasterExchange(const MasterExchange &) = delete;
    MasterExchange &operator=(const MasterExchange &) = delete;

    // host and port as the resolver takes them; the first address found is
    // used. An empty host fails, as it would otherwise name this machine.
    // now starts the query's time-outs.
    void start(const std::string &host, const std::string &port, MasterQuery query,
               net::SteadyTime now);
    // An address already known (it carries the port).
    void start(const sockaddr *address, socklen_t length, MasterQuery query, net::SteadyTime now);

    void addWatches(std::vector<net::Watch> &watches) const override;
    net::SteadyTime deadline() const override;
    void onReady(int fd, unsigned events, net::SteadyTime now) override;
    void onTime(net::SteadyTime now) override;
    bool finished() const override { return outcome_ != Outcome::Pending; }

    Outcome outcome() const { return outcome_; }
    const std::string &line() const { return line_; }
    const std::string &error() const { return error_; }
    std::chrono::milliseconds timeout() const { return query_.timeout; }
    // The address connected to (or tried), once the name resolved.
    const net::ResolvedAddress &address() const { return address_; }

    // Ok, NoExchange or ReplyTooLong, as the request functions answer.
    MasterResult result() const;
    // A look-up's answer: Found with the host text and port.
    LookupResult lookupResult(char *host, size_t hostCapacity, uint16_t *port) const;

private:
    enum class Phase { Resolving, Connecting, Sending, Reading, Done };

    void connect(net::SteadyTime now);
    void sendMore(net::SteadyTime now);
    void readMore(net::SteadyTime now);
    void readLookup();
    void feed(const char *data, size_t size);
    void renew(net::SteadyTime now);
    void end(Outcome outcome, std::string error = {});

    MasterQuery query_;
    Phase phase_ = Phase::Done;
    Outcome outcome_ = Outcome::Pending;
    net::NameResolver resolver_;
    net::ResolvedAddress address_;
    UniqueFd socket_;
    size_t sent_ = 0;
    std::vector<char> lineBuffer_;
    ReplyLineReader lineReader_{nullptr, 0};
    std::optional<ChannelListReader> listReader_;
    std::string line_;
    std::string error_;
    net::SteadyTime stepDeadline_ = net::kNever;
    net::SteadyTime wholeDeadline_ = net::kNever;
};

}  // namespace brindle

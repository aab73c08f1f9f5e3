/*
 * Runs one request and reply with the master server over a non-blocking TCP socket, driven by the
 * caller's loop through addWatches, deadline, onReady and onTime. An exchange moves through
 * Resolving (only when started from a host name), Connecting, Sending and Reading to Done. end()
 * is the one way to Done and closes the socket. Reading follows the query's reply kind: one line
 * into a fixed buffer, a whole channel list into the caller's vector in bounded portions, or a
 * lookup answer from one receive. Two deadlines run at once: a step deadline renewed on progress,
 * and an optional one for the whole exchange.
 */
#include "master/master_exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <netinet/in.h>

namespace brindle {

namespace {

// A server that closes early must not kill the process with SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// A list reply is read in bounded helpings, so that a server streaming
// records cannot hold the caller's loop.
constexpr size_t kListBytesPerCall = 64 * 1024;

// EINTR is counted with the would-block errors, so the call is tried again on the next report.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

MasterQuery listQuery(std::vector<ChannelListEntry> &entries, std::chrono::milliseconds timeout) {
    MasterQuery query;
    query.reply = MasterQuery::Reply::List;
    query.request = std::string(kRequestListChannels) + kMasterLineEnd;
    // Only the address of entries is kept, so the vector must outlive the exchange.
    query.entries = &entries;
    query.timeout = timeout;
    return query;
}

std::optional<MasterQuery> lookupQuery(const char *channel, std::chrono::milliseconds timeout) {
    char request[kRequestBufferSize];
    const int length = std::snprintf(request, sizeof request, "%s %s%s", kRequestLookupChannel,
                                     channel ? channel : "", kMasterLineEnd);
    // A line that would be cut is refused rather than sent.
    if (length < 0 || static_cast<size_t>(length) >= sizeof request)
        return std::nullopt;
    MasterQuery query;
    query.reply = MasterQuery::Reply::Lookup;
    query.request.assign(request, static_cast<size_t>(length));
    query.timeout = timeout;
    return query;
}

net::NameQuery masterServerQuery(const std::string &host, const std::string &port) {
    net::NameQuery query;
    query.host = host;
    query.service = port;
    // AF_UNSPEC lets the resolver give IPv4 or IPv6 addresses; only the first address is tried
    // later.
    query.family = AF_UNSPEC;
    query.socketType = SOCK_STREAM;
    query.protocol = IPPROTO_TCP;
    return query;
}

void MasterExchange::start(const std::string &host, const std::string &port, MasterQuery query,
                           net::SteadyTime now) {
    query_ = std::move(query);
    outcome_ = Outcome::Pending;
    // A wholeTimeout of zero or less sets no overall limit: 0 gives kNever, and only the step
    // deadline applies.
    wholeDeadline_ = query_.wholeTimeout.count() > 0 ? now + query_.wholeTimeout : net::kNever;
    stepDeadline_ = net::kNever;
    phase_ = Phase::Resolving;
    resolver_.start(masterServerQuery(host, port));
    // A resolver that finishes inside start gets no descriptor report, so it is carried on at
    // once; -1 matches no socket.
    if (resolver_.finished())
        onReady(-1, 0, now);
}

void MasterExchange::start(const sockaddr *address, socklen_t length, MasterQuery query,
                           net::SteadyTime now) {
    query_ = std::move(query);
    outcome_ = Outcome::Pending;
    wholeDeadline_ = query_.wholeTimeout.count() > 0 ? now + query_.wholeTimeout : net::kNever;
    address_ = net::ResolvedAddress{};
    // A length shorter than a bare sockaddr, or longer than the storage, is refused before
    // anything is copied.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sockaddr)) ||
        length > static_cast<socklen_t>(sizeof address_.address)) {
        end(Outcome::NoConnection, "no address");
        return;
    }
    std::memcpy(&address_.address, address, static_cast<size_t>(length));
    address_.length = length;
    connect(now);
}

void MasterExchange::renew(net::SteadyTime now) {
    stepDeadline_ = now + query_.timeout;
}

void MasterExchange::connect(net::SteadyTime now) {
    // Every per-connection field is reset here, so the same exchange object can be started again.
    sent_ = 0;
    line_.clear();
    error_.clear();
    // The line buffer is sized to the query's capacity, and ReplyLineReader writes into it in
    // place.
    lineBuffer_.assign(query_.capacity, '\0');
    lineReader_ = ReplyLineReader(lineBuffer_.data(), lineBuffer_.size());
    listReader_.reset();
    if (query_.reply == MasterQuery::Reply::List) {
        // A list query with no vector to fill ends before any socket opens.
        if (query_.entries == nullptr) {
            end(Outcome::NoConnection, "no list to fill");
            return;
        }
        listReader_.emplace(*query_.entries);
    }
    // Connecting gets its own full step timeout, counted from now.
    renew(now);
    phase_ = Phase::Connecting;
    const sockaddr_storage &address = address_.address;
    socket_ = UniqueFd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_.isValid()) {
        end(Outcome::NoConnection, std::strerror(errno));
        return;
    }
    if (address.ss_family == AF_INET6) {
        // An IPv4-mapped address must work as well.
        const int off = 0;
        ::setsockopt(socket_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // A non-blocking connect that completes at once goes straight to sending. EINPROGRESS waits
    // for writability, and any other error ends the exchange.
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr *>(&address), address_.length) ==
        0) {
        phase_ = Phase::Sending;
        sendMore(now);
    } else if (errno != EINPROGRESS) {
        end(Outcome::NoConnection, std::strerror(errno));
    }
}

void MasterExchange::addWatches(std::vector<net::Watch> &watches) const {
    if (finished())
        return;
    if (phase_ == Phase::Resolving) {
        resolver_.addWatches(watches);
        return;
    }
    // While connecting or sending the socket is watched for writing; while reading, it is watched
    // for reading.
    if (socket_.isValid())
        watches.push_back(
            {socket_.get(), phase_ == Phase::Reading ? net::kReadable : net::kWritable});
}

net::SteadyTime MasterExchange::deadline() const {
    if (finished())
        return net::kNever;
    // The earlier of the two deadlines applies: a step deadline at 5 s and a whole deadline at 3 s
    // give 3 s.
    return std::min(stepDeadline_, wholeDeadline_);
}

void MasterExchange::onReady(int fd, unsigned events, net::SteadyTime now) {
    if (finished())
        return;
    if (phase_ == Phase::Resolving) {
        resolver_.onReady(fd, events, now);
        if (!resolver_.finished())
            return;
        // A failed name gets its own outcome, Unresolved, though result() reads it as NoExchange.
        if (!resolver_.resolved()) {
            end(Outcome::Unresolved, resolver_.error());
            return;
        }
        // Only the first resolved address is tried.
        address_ = resolver_.addresses().front();
        connect(now);
        return;
    }
    // Reports for other descriptors are ignored, so a loop may pass every ready descriptor to
    // every task.
    if (fd != socket_.get())
        return;
    if (phase_ == Phase::Connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        // The result of a non-blocking connect is read from SO_ERROR; when getsockopt itself
        // fails, its errno is taken as the error.
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        // The connect is still pending, so the exchange waits for the next writability report.
        if (error == EINPROGRESS || error == EALREADY)
            return;
        if (error != 0) {
            end(Outcome::NoConnection, std::strerror(error));
            return;
        }
        phase_ = Phase::Sending;
        // Sending begins in this same call, since the socket has just reported writable.
        renew(now);
    }
    if (phase_ == Phase::Sending)
        sendMore(now);
    else if (phase_ == Phase::Reading)
        readMore(now);
}

void MasterExchange::onTime(net::SteadyTime now) {
    // Any passed deadline, step or whole, ends the exchange as TimedOut.
    if (!finished() && now >= deadline())
        end(Outcome::TimedOut);
}

void MasterExchange::sendMore(net::SteadyTime now) {
    while (sent_ < query_.request.size()) {
        const ssize_t put = ::send(socket_.get(), query_.request.data() + sent_,
                                   query_.request.size() - sent_, kSendFlags);
        if (put < 0) {
            // A full send buffer leaves the rest for the next writability report, with sent_
            // keeping the position.
            if (wouldBlock(errno))
                return;
            end(Outcome::NoConnection, std::strerror(errno));
            return;
        }
        sent_ += static_cast<size_t>(put);
    }
    // The whole request is out, so reading starts with a fresh step deadline.
    phase_ = Phase::Reading;
    renew(now);
}

void MasterExchange::readMore(net::SteadyTime now) {
    if (query_.reply == MasterQuery::Reply::Lookup) {
        readLookup();
        return;
    }
    char buffer[4096];
    size_t taken = 0;
    // Only list replies loop here, up to kListBytesPerCall per call; a line reply takes one
    // receive and then waits for the next report.
    do {
        // A line is read no further than it may reach, so that what follows
        // its end stays unread as far as one receive allows.
        size_t want = sizeof buffer;
        if (query_.reply == MasterQuery::Reply::Line)
            want = std::min(want, lineBuffer_.size() - lineReader_.length() + 1);
        const ssize_t got = ::recv(socket_.get(), buffer, want, 0);
        if (got < 0) {
            if (wouldBlock(errno))
                return;
            // A reset by the peer is reported the same way as an orderly close.
            end(errno == ECONNRESET ? Outcome::ClosedEarly : Outcome::NoConnection,
                std::strerror(errno));
            return;
        }
        if (got == 0) {
            end(Outcome::ClosedEarly);
            return;
        }
        // Each byte that arrives gives the next one its own time.
        renew(now);
        taken += static_cast<size_t>(got);
        feed(buffer, static_cast<size_t>(got));
    } while (!finished() && query_.reply == MasterQuery::Reply::List && taken < kListBytesPerCall);
}

void MasterExchange::feed(const char *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (query_.reply == MasterQuery::Reply::List) {
            // In list mode each byte goes only to the list reader, since every list step either
            // continues or returns before the line reader.
            switch (listReader_->feed(data[i])) {
                case ChannelListReader::Step::More:
                    continue;
                case ChannelListReader::Step::Complete:
                    end(Outcome::Replied);
                    return;
                case ChannelListReader::Step::TooLong:
                    end(Outcome::ReplyTooLong);
                    return;
            }
        }
        switch (lineReader_.feed(data[i])) {
            case ReplyLineReader::Step::More:
                continue;
            case ReplyLineReader::Step::Complete:
                // The line is copied out of the buffer by the length the reader counted.
                line_.assign(lineBuffer_.data(), lineReader_.length());
                end(Outcome::Replied);
                return;
            case ReplyLineReader::Step::TooLong:
                end(Outcome::ReplyTooLong);
                return;
        }
    }
}

void MasterExchange::readLookup() {
    // The reply is taken from this one receive only.
    char reply[kLookupReplySize] = {};
    // A lookup reply is only what this one receive returns, even if more bytes would follow.
    const ssize_t got = ::recv(socket_.get(), reply, sizeof reply, 0);
    if (got < 0 && wouldBlock(errno))
        return;
    if (got < 0) {
        end(Outcome::NoConnection, std::strerror(errno));
        return;
    }
    // Fewer than two bytes, a close included, count as closed early.
    if (got < 2) {
        end(Outcome::ClosedEarly);
        return;
    }
    line_.assign(reply, static_cast<size_t>(got));
    end(Outcome::Replied);
}

void MasterExchange::end(Outcome outcome, std::string error) {
    outcome_ = outcome;
    error_ = std::move(error);
    phase_ = Phase::Done;
    // Closing the socket here also stops its watch, since addWatches adds nothing once the
    // exchange is finished.
    socket_.reset();
    // Only the step deadline is cleared; deadline() gives kNever anyway once the exchange is
    // finished.
    stepDeadline_ = net::kNever;
}

MasterResult MasterExchange::result() const {
    switch (outcome_) {
        case Outcome::Replied:
            return MasterResult::Ok;
        case Outcome::ReplyTooLong:
            return MasterResult::ReplyTooLong;
        default:
            // Unresolved, NoConnection, TimedOut, ClosedEarly and Pending all read as NoExchange.
            return MasterResult::NoExchange;
    }
}

LookupResult MasterExchange::lookupResult(char *host, size_t hostCapacity, uint16_t *port) const {
    // Every failed exchange reads as Unreachable; only a reply that arrived is parsed.
    if (outcome_ != Outcome::Replied)
        return LookupResult::Unreachable;
    return parseLookupReply(line_.data(), line_.size(), host, hostCapacity, port);
}

}  // namespace brindle

/*
 * Runs one request line and one reply line over a non-blocking TCP connection as a poll task.
 * start opens the socket; onReady then moves from Connecting to Sending to Reading as the loop
 * reports readiness, and onTime ends the exchange once the single deadline set in start passes.
 * Every outcome goes through end, which records it and drops the socket, so finished() turns true
 * and addWatches stops offering the descriptor. The reply is gathered byte by byte by
 * ReplyLineReader into line_, which holds at most kReplyCapacity bytes.
 */
#include "doctor/line_exchange.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include "master/master_wire_line.h"

namespace brindle::doctor {

namespace {

socklen_t lengthOf(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

void LineExchange::start(const sockaddr_storage &address, std::string request,
                         std::chrono::milliseconds timeout, SteadyTime now) {
    // Every field is reset first so one object can run exchanges one after another; the one
    // deadline covers connect, send and read together.
    request_ = std::move(request);
    sent_ = 0;
    reply_.clear();
    reader_ = ReplyLineReader(line_, sizeof line_);
    error_.clear();
    outcome_ = Outcome::Pending;
    timeout_ = timeout;
    deadline_ = now + timeout;
    phase_ = Phase::Connecting;
    socket_ = UniqueFd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_.isValid()) {
        end(Outcome::NoConnection, std::strerror(errno));
        return;
    }
    // A connect that completes at once goes straight to sending; EINPROGRESS means the result
    // arrives later as writability.
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr *>(&address), lengthOf(address)) ==
        0) {
        phase_ = Phase::Sending;
        sendMore();
    } else if (errno != EINPROGRESS) {
        end(Outcome::NoConnection, std::strerror(errno));
    }
}

void LineExchange::addWatches(std::vector<Watch> &watches) const {
    if (finished() || !socket_.isValid())
        return;
    // Writability signals both a finished connect and room to send more.
    watches.push_back({socket_.get(), phase_ == Phase::Reading ? kReadable : kWritable});
}

SteadyTime LineExchange::deadline() const {
    return finished() ? kNever : deadline_;
}

void LineExchange::onReady(int fd, unsigned, SteadyTime) {
    if (finished() || fd != socket_.get())
        return;
    if (phase_ == Phase::Connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the connect result; if getsockopt itself fails, its errno is used
        // instead.
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        // Still connecting: wait for the next readiness.
        if (error == EINPROGRESS || error == EALREADY)
            return;
        if (error != 0) {
            end(Outcome::NoConnection, std::strerror(error));
            return;
        }
        phase_ = Phase::Sending;
    }
    if (phase_ == Phase::Sending)
        sendMore();
    else
        readMore();
}

void LineExchange::onTime(SteadyTime now) {
    if (!finished() && now >= deadline_)
        end(Outcome::TimedOut);
}

void LineExchange::sendMore() {
    // Partial sends loop; on EAGAIN the method returns with sent_ kept and resumes at the next
    // writable wake-up.
    while (sent_ < request_.size()) {
        const ssize_t put =
            ::send(socket_.get(), request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            end(Outcome::NoConnection, std::strerror(errno));
            return;
        }
        sent_ += static_cast<size_t>(put);
    }
    // Reached only once every byte of the request has gone out.
    phase_ = Phase::Reading;
}

void LineExchange::readMore() {
    // Bytes after the first complete line in the same read are dropped, since the exchange ends on
    // that line.
    char buffer[kReplyCapacity + 1];
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        // A reset by the peer counts as closing early; other errors as no connection.
        end(errno == ECONNRESET ? Outcome::ClosedEarly : Outcome::NoConnection,
            std::strerror(errno));
        return;
    }
    // An orderly close before a whole line arrived.
    if (got == 0) {
        end(Outcome::ClosedEarly);
        return;
    }
    for (ssize_t i = 0; i < got; ++i) {
        switch (reader_.feed(buffer[i])) {
            case ReplyLineReader::Step::Complete:
                // Only the reader's length counts, copied from line_ into reply_.
                reply_.assign(line_, reader_.length());
                end(Outcome::Replied);
                return;
            case ReplyLineReader::Step::TooLong:
                end(Outcome::ReplyTooLong);
                return;
            case ReplyLineReader::Step::More:
                break;
        }
    }
}

// error stays empty for outcomes that carry no system reason.
void LineExchange::end(Outcome outcome, std::string error) {
    outcome_ = outcome;
    error_ = std::move(error);
    socket_.reset();
}

std::string LineExchange::describe() const {
    switch (outcome_) {
        case Outcome::Pending:
            return "still waiting";
        case Outcome::Replied:
            return "answered " + reply_;
        case Outcome::NoConnection:
            return "no connection (" + error_ + ")";
        case Outcome::ClosedEarly:
            return "closed the connection without an answer";
        case Outcome::TimedOut:
            // Whole seconds, truncated: a 2500 ms timeout reads as 2 s.
            return "no answer within " + std::to_string(timeout_.count() / 1000) + " s";
        case Outcome::ReplyTooLong:
            return "answered with a line longer than " + std::to_string(kReplyCapacity) + " bytes";
    }
    return {};
}

}  // namespace brindle::doctor

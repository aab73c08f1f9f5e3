/*
 * Drives one TCP connection through three phases on poll events. Reading collects bytes into a
 * fixed buffer until scanRequestLine reports a whole line or one too long. The owner then calls
 * startReply, and Writing sends the reply and shuts down the sending side. Draining discards input
 * until the peer closes or the byte cap is passed. Each phase change sets deadline_, which the
 * owner checks; the connection only reports Closed and leaves the closing to its owner.
 */
#include "connection.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace brindle::server {
namespace {

bool wouldBlock() {
    // EINTR is treated like would-block, so the call is simply retried on the next readiness.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

Connection::Connection(UniqueFd socket, const sockaddr_storage &peer, SteadyTime deadline)
    : socket_(std::move(socket)), peer_(peer), deadline_(deadline) {}

short Connection::pollEvents() const {
    return phase_ == Phase::Writing ? POLLOUT : POLLIN;
}

std::string_view Connection::requestLine() const {
    return {reinterpret_cast<const char *>(request_), lineLength_};
}

Connection::Event Connection::onReady(short revents, SteadyTime now) {
    // POLLNVAL means the descriptor is not open, so there is nothing to read or write.
    if (revents & POLLNVAL)
        return Event::Closed;
    switch (phase_) {
        case Phase::Reading:
            // A hangup or error while reading still goes through recv, which then returns 0 or
            // fails and so yields Closed.
            return (revents & (POLLIN | POLLHUP | POLLERR)) ? read() : Event::None;
        case Phase::Writing:
            // A hangup while writing means the reply can no longer be delivered.
            if (revents & (POLLHUP | POLLERR))
                return Event::Closed;
            return (revents & POLLOUT) ? write(now) : Event::None;
        case Phase::Draining:
            return (revents & (POLLIN | POLLHUP | POLLERR)) ? drain() : Event::None;
    }
    // Reached only for a phase value outside the enum.
    return Event::Closed;
}

Connection::Event Connection::read() {
    const ssize_t got = ::recv(socket_.get(), request_ + received_, sizeof request_ - received_, 0);
    if (got < 0)
        return wouldBlock() ? Event::None : Event::Closed;
    if (got == 0)
        return Event::Closed;  // gone before a whole line: nobody to answer
    received_ += static_cast<size_t>(got);
    // Scans the whole buffer again after each receive, so a line split across packets is found.
    const LineScan scan = scanRequestLine(request_, received_);
    switch (scan.status) {
        case LineStatus::Complete:
            // Keeps the line length, so requestLine leaves out any bytes received after the line.
            lineLength_ = scan.length;
            return Event::RequestComplete;
        case LineStatus::TooLong:
            return Event::RequestTooLong;
        case LineStatus::Incomplete:
            break;
    }
    return Event::None;
}

Connection::Event Connection::startReply(std::string reply, SteadyTime now,
                                         std::chrono::milliseconds timeout) {
    reply_ = std::move(reply);
    // The reply starts over from its first byte, and the deadline becomes the write timeout
    // instead of the read deadline.
    sent_ = 0;
    phase_ = Phase::Writing;
    deadline_ = now + timeout;
    return write(now);
}

Connection::Event Connection::write(SteadyTime now) {
    while (sent_ < reply_.size()) {
        // Loops until everything is sent or the socket would block. After a block it returns None
        // and resumes at sent_ on the next POLLOUT. MSG_NOSIGNAL makes a gone peer give an error
        // instead of SIGPIPE.
        const ssize_t put =
            ::send(socket_.get(), reply_.data() + sent_, reply_.size() - sent_, MSG_NOSIGNAL);
        if (put < 0)
            return wouldBlock() ? Event::None : Event::Closed;
        sent_ += static_cast<size_t>(put);
    }
    ::shutdown(socket_.get(), SHUT_WR);
    phase_ = Phase::Draining;
    deadline_ = now + kDrainTime;
    return Event::None;
}

Connection::Event Connection::drain() {
    uint8_t scratch[4096];
    const ssize_t got = ::recv(socket_.get(), scratch, sizeof scratch, 0);
    if (got < 0)
        return wouldBlock() ? Event::None : Event::Closed;
    if (got == 0)
        return Event::Closed;
    drained_ += static_cast<size_t>(got);
    // More than 65536 discarded bytes ends the connection without waiting for the client.
    return drained_ > kMaxDrainBytes ? Event::Closed : Event::None;
}

}  // namespace brindle::server

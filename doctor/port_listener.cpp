/*
 * Holds a UDP port for the doctor, or finds out who holds it instead. start tries to bind every
 * address; on success the state is Open and answerPings replies to the probe code from allowed
 * senders. If the port is in use, a socket connected to loopback sends the probe code, and
 * readHolderReply or onTime then settle the state as HeldByBrindle or HeldByOther. Both paths use
 * socket_, which is released as soon as the holder question is settled.
 */
#include "doctor/port_listener.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/net/socket_address.h"
#include "tunnel/control_codes.h"

namespace brindle::doctor {

namespace {

// Every address and both families where the system has IPv6, as a hosting
// Brindle binds.
UniqueFd bindAnyAddress(uint16_t port, int &error) {
    // With V6ONLY off, one IPv6 socket also takes IPv4 datagrams as mapped addresses; where no
    // IPv6 socket can be made, a plain IPv4 one is used.
    UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int family = AF_INET6;
    if (socket.isValid()) {
        const int off = 0;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
        socket = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        family = AF_INET;
    }
    if (!socket.isValid()) {
        // errno is read right after the failing call, before anything else can change it.
        error = errno;
        return {};
    }
    const SocketAddress address = SocketAddress::wildcard(family, port);
    if (::bind(socket.get(), address.data(), address.length()) != 0) {
        error = errno;
        return {};
    }
    return socket;
}

bool isCode(const uint8_t *data, ssize_t size, const ControlCode &code) {
    // The datagram must be exactly the code's length; a longer one that merely starts with the
    // code does not count.
    return size == static_cast<ssize_t>(kControlCodeLength) && startsWithCode(data, code);
}

}  // namespace

void PortListener::start(uint16_t port, SteadyTime now) {
    port_ = port;
    error_.clear();
    answered_ = 0;
    int error = 0;
    socket_ = bindAnyAddress(port, error);
    if (socket_.isValid()) {
        state_ = State::Open;
        return;
    }
    // Only a port already in use leads to asking its holder; any other bind error is final.
    if (error != EADDRINUSE) {
        state_ = State::Failed;
        error_ = std::strerror(error);
        return;
    }
    // Whoever holds the port: a Brindle answers a PING on loopback.
    const SocketAddress holder = SocketAddress::fromNumeric("127.0.0.1", port);
    // Connecting makes recv return only the holder's replies, and lets a port-unreachable answer
    // show up as ECONNREFUSED in readHolderReply.
    socket_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_.isValid() || ::connect(socket_.get(), holder.data(), holder.length()) != 0 ||
        ::send(socket_.get(), kProbeCode.data(), kProbeCode.size(), 0) < 0) {
        socket_.reset();
        state_ = State::HeldByOther;
        return;
    }
    state_ = State::AskingHolder;
    holderDeadline_ = now + kHolderWait;
}

void PortListener::addWatches(std::vector<Watch> &watches) const {
    if ((state_ == State::Open || state_ == State::AskingHolder) && socket_.isValid())
        watches.push_back({socket_.get(), kReadable});
}

SteadyTime PortListener::deadline() const {
    return state_ == State::AskingHolder ? holderDeadline_ : kNever;
}

void PortListener::onReady(int fd, unsigned, SteadyTime) {
    if (!socket_.isValid() || fd != socket_.get())
        return;
    if (state_ == State::Open)
        answerPings();
    else if (state_ == State::AskingHolder)
        readHolderReply();
}

void PortListener::onTime(SteadyTime now) {
    // No reply within kHolderWait means the holder does not answer like Brindle.
    if (state_ == State::AskingHolder && now >= holderDeadline_) {
        socket_.reset();
        state_ = State::HeldByOther;
    }
}

bool PortListener::allowed(const sockaddr_storage &source) const {
    // The host's own answers may come from its mapped or its plain form.
    const SocketAddress sender = SocketAddress::fromStorage(source).unmapped();
    if (sender.isLoopback())
        return true;
    for (const sockaddr_storage &host : allowed_) {
        if (sameHost(SocketAddress::fromStorage(host).unmapped(), sender))
            return true;
    }
    return false;
}

void PortListener::answerPings() {
    uint8_t datagram[64];
    // At most kListenerReadBatch datagrams are read per wake-up; a negative result, such as an
    // empty non-blocking queue, ends the batch early.
    for (size_t i = 0; i < kListenerReadBatch; ++i) {
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        const ssize_t got = ::recvfrom(socket_.get(), datagram, sizeof datagram, 0,
                                       reinterpret_cast<sockaddr *>(&source), &length);
        if (got < 0)
            return;
        if (!isCode(datagram, got, kProbeCode) || !allowed(source))
            continue;
        // answered_ counts only the replies the system accepted for sending.
        if (::sendto(socket_.get(), kProbeReplyCode.data(), kProbeReplyCode.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr *>(&source), length) >= 0)
            ++answered_;
    }
}

void PortListener::readHolderReply() {
    uint8_t datagram[64];
    for (size_t i = 0; i < kListenerReadBatch; ++i) {
        const ssize_t got = ::recv(socket_.get(), datagram, sizeof datagram, 0);
        if (got < 0) {
            // Refused: nothing is bound there after all, or it went away.
            if (errno == ECONNREFUSED) {
                socket_.reset();
                state_ = State::HeldByOther;
            }
            return;
        }
        // Any other datagram is ignored, and the wait goes on.
        if (isCode(datagram, got, kProbeReplyCode)) {
            socket_.reset();
            state_ = State::HeldByBrindle;
            return;
        }
    }
}

}  // namespace brindle::doctor

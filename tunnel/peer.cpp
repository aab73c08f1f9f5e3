/*
 * Per-endpoint state of a tunnel peer and its outgoing path. A datagram either leaves at once or
 * is copied into the delay queue with a clock stamp. releaseDue later sends each entry whose stamp
 * plus the peer's single delay has passed, and nextReleaseTime tells a waiting caller when to call
 * it. Every send goes through transmit, which seals through the shared channel once secureWith has
 * set one.
 */
#include "tunnel/peer.h"

#include <algorithm>
#include <cstring>

#include "tunnel/latency.h"

namespace brindle {

Peer::Peer(const SocketAddress &address, const Clock *clock)
    : address_(address), clock_(clock != nullptr ? clock : &steadyClock()) {}

void Peer::setNickname(const char *text) {
    setNickname(text, text != nullptr ? std::strlen(text) : 0);
}

void Peer::setNickname(const char *text, size_t length) {
    if (text == nullptr || length == 0) {
        nickname_[0] = '\0';
        return;
    }
    // With kNicknameSize 17, a 16-byte text fits with its terminator; 17 bytes or more return here
    // and leave the old nickname in place.
    if (length >= kNicknameSize)
        return;
    std::memcpy(nickname_, text, length);
    nickname_[length] = '\0';
}

bool Peer::addConsole(const MacAddress &mac) {
    return consoles_.add(mac) == ConsoleTable::AddResult::Added;
}

void Peer::sendOrQueue(const uint8_t *data, size_t length, const UdpSocket &socket,
                       int32_t delayMs) {
    if (delayMs <= 0) {
        sendNow(data, length, socket);
        return;
    }
    if (length > kMaxQueuedDatagram)
        return;
    // The newest delay replaces the one earlier entries were queued under, since releaseDue
    // applies this one value to the whole queue.
    delayMs_ = delayMs;
    DelayedDatagram entry;
    entry.data.assign(data, data + length);
    entry.stamp = clock_->now();
    delayQueue_.push(std::move(entry));
}

void Peer::sendNow(const uint8_t *data, size_t length, const UdpSocket &socket) const {
    transmit(socket, data, length);
}

void Peer::transmit(const UdpSocket &socket, const uint8_t *data, size_t length) const {
    if (!channel_) {
        socket.sendTo(data, length, address_);
        return;
    }
    // Too large to seal: the relay counts and drops such frames before.
    if (const auto sealed = channel_->seal(data, length))
        socket.sendTo(sealed->data, sealed->size, address_);
}

void Peer::recordProbe(TimePoint now) {
    pingTime_ = now;
    linkQuality_.recordProbe(now);
}

bool Peer::recordReply(TimePoint now) {
    if (!pingTime_)
        return false;
    replyTime_ = now;
    // pingTime_ is not cleared, so a second reply is measured against the same probe.
    latencyMs_ = brindle::latencyMs(*pingTime_, now);
    linkQuality_.recordReply(now);
    return true;
}

// With limit 3, successive over-maximum measurements see before as 0, 1, 2 (false), then 3 (true),
// then 4 and on (false): true once per run, until a latency within the maximum resets the count.
bool Peer::overMaximumTooLong(uint32_t maxPingMs, uint8_t limit) {
    if (maxPingMs == 0 || static_cast<uint32_t>(latencyMs_) <= maxPingMs) {
        overMaxCount_ = 0;
        return false;
    }
    const uint8_t before = overMaxCount_;
    ++overMaxCount_;
    return before == limit;
}

bool Peer::markProven() {
    if (proven_)
        return false;
    proven_ = true;
    return true;
}

void Peer::releaseDue(const UdpSocket &socket) {
    if (delayQueue_.empty())
        return;
    using std::chrono::microseconds;
    using std::chrono::time_point_cast;
    // Due times are kept to the microsecond, as the stamps are.
    const auto now = time_point_cast<microseconds>(clock_->now());
    const std::chrono::milliseconds delay{delayMs_};
    while (!delayQueue_.empty()) {
        const DelayedDatagram &front = delayQueue_.front();
        // Example: a stamp of 10.000000 s and a 50 ms delay give 10.050000 s; the entry stays at
        // exactly that reading and goes at 10.050001 s, the time nextReleaseTime reports.
        if (!(now > time_point_cast<microseconds>(front.stamp) + delay))
            break;
        transmit(socket, front.data.data(), front.data.size());
        delayQueue_.popFront();
    }
}

std::optional<TimePoint> Peer::nextReleaseTime() const {
    if (delayQueue_.empty())
        return std::nullopt;
    using std::chrono::microseconds;
    using std::chrono::time_point_cast;
    // releaseDue compares whole microseconds and wants the clock strictly
    // past the due time.
    return time_point_cast<microseconds>(delayQueue_.front().stamp) +
           std::chrono::milliseconds{delayMs_} + microseconds{1};
}

}  // namespace brindle

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/net/socket_address.h"
#include "tunnel/console_table.h"
#include "tunnel/delay_queue.h"
#include "tunnel/link_quality.h"
#include "tunnel/mac_address.h"
#include "tunnel/protocol_limits.h"
#include "tunnel/secure_channel.h"
#include "tunnel/udp_socket.h"

namespace brindle {

// One remote endpoint of a Tunnel. A value: copying a Peer copies its console
// list and its delay queue.
class Peer {
public:
    static constexpr size_t kNicknameSize = kNicknameMaxLength + 1;  // and the terminator
    static constexpr size_t kMaxQueuedDatagram = 65535;              // larger ones are never queued

    // clock defaults to the steady clock.
    explicit Peer(const SocketAddress &address, const Clock *clock = nullptr);

    // Zero-terminated Latin-1 text; empty when none was given.
    const char *nickname() const { return nickname_; }
    const DelayQueue &delayQueue() const { return delayQueue_; }
    int32_t delayMs() const { return delayMs_; }
    const SocketAddress &address() const { return address_; }
    // -1 until the first measurement.
    int32_t latencyMs() const { return latencyMs_; }
    uint16_t missedPings() const { return missedPings_; }
    uint8_t overMaxCount() const { return overMaxCount_; }
    // Host: when the last "ping" went out; client: when the last one arrived.
    std::optional<TimePoint> pingTime() const { return pingTime_; }
    // Host: when the last "ackn" arrived; client: when the last "cool" arrived.
    std::optional<TimePoint> replyTime() const { return replyTime_; }
    // Round trips and unanswered pings over the last minute.
    const LinkQuality &linkQuality() const { return linkQuality_; }
    // Source addresses of frames received from this peer, in order first
    // seen; at most kConsoleLimit.
    const std::vector<MacAddress> &consoles() const { return consoles_.entries(); }
    // Has answered a ping: a real endpoint, not a forged source address.
    bool proven() const { return proven_; }

    // No text (null or empty) empties the nickname; more than 16 bytes leaves
    // it unchanged.
    void setNickname(const char *text);
    void setNickname(const char *text, size_t length);

    // Appends the address unless it is there already or the list is full;
    // true when appended.
    bool addConsole(const MacAddress &mac);
    bool hasConsole(const MacAddress &mac) const { return consoles_.contains(mac); }

    // Sends at once when delayMs is 0 or less. Otherwise queues a copy of the
    // bytes (a datagram over 65,535 bytes is dropped) and makes delayMs the
    // peer's delay, which then applies to every entry in the queue.
    void sendOrQueue(const uint8_t *data, size_t length, const UdpSocket &socket, int32_t delayMs);
    // Sends to the peer's address at once, ignoring errors.
    void sendNow(const uint8_t *data, size_t length, const UdpSocket &socket) const;
    // Sends on socket and removes, in queueing order, every entry whose stamp
    // plus the peer's delay is strictly earlier than now.
    void releaseDue(const UdpSocket &socket);
    // The first reading of the clock at which releaseDue sends the front
    // entry; none while the queue is empty.
    std::optional<TimePoint> nextReleaseTime() const;
    // Whether everything to and from this peer travels sealed.
    bool secured() const { return channel_ != nullptr; }

    // Drops queued datagrams unsent.
    void dropQueue() { delayQueue_.clear(); }

    // Latency bookkeeping. A probe is a "ping" sent (host) or received
    // (client); a reply measures the time since the last probe and gives
    // false when there was none to measure against.
    void recordProbe(TimePoint now);
    bool recordReply(TimePoint now);
    // Host: one more periodic ping unanswered; gives the count so far.
    uint16_t countMissedPing() { return ++missedPings_; }
    void clearMissedPings() { missedPings_ = 0; }
    // Host: counts a latency over maxPingMs (0: no maximum) and clears the
    // count on one within it. True once limit measurements in a row were
    // over, on the one after them.
    bool overMaximumTooLong(uint32_t maxPingMs, uint8_t limit);
    // The same host came back from another port.
    void moveTo(const SocketAddress &address) { address_ = address; }
    // Answered a ping (or proved a password); true the first time.
    bool markProven();
    // The console table's answer, so that a full table can be counted.
    ConsoleTable::AddResult learnConsole(const MacAddress &mac) { return consoles_.add(mac); }
    // Secured sessions: the channel everything to and from this peer
    // passes through; shared by copies.
    const std::shared_ptr<secure::SecureChannel> &channel() const { return channel_; }
    void secureWith(std::shared_ptr<secure::SecureChannel> channel) {
        channel_ = std::move(channel);
    }

private:
    // Sends one datagram to the peer, sealed on a secured session.
    void transmit(const UdpSocket &socket, const uint8_t *data, size_t length) const;

    char nickname_[kNicknameSize] = {};
    DelayQueue delayQueue_;
    int32_t delayMs_ = 0;
    SocketAddress address_;
    int32_t latencyMs_ = -1;
    uint16_t missedPings_ = 0;
    uint8_t overMaxCount_ = 0;
    std::optional<TimePoint> pingTime_;
    std::optional<TimePoint> replyTime_;
    ConsoleTable consoles_;
    bool proven_ = false;
    LinkQuality linkQuality_;
    const Clock *clock_;
    // Shared by copies so that one session never reuses a counter.
    std::shared_ptr<secure::SecureChannel> channel_;
};

}  // namespace brindle

// The host's side of the engine: starting to host, admitting clients,
// their pings and kicks, the ping balance and the host announcement.

#include "tunnel/tunnel.h"

#include <algorithm>

#include "tunnel/announcement_text.h"
#include "tunnel/control_codes.h"
#include "tunnel/latency.h"

namespace brindle {

TunnelResult Tunnel::startHosting(const SocketAddress &address) {
    if (socketOpen_)
        return TunnelResult::AlreadyRunning;
    mode_ = TunnelMode::Host;
    family_ = address.family();
    return openSocket(address);
}

TunnelResult Tunnel::startHostingOn(const char *hostText, uint16_t port) {
    SocketAddress address;
    if (!resolveAddress(hostText, port, AddressFamilyWanted::IPv6, address))
        return TunnelResult::ResolveFailed;
    return startHosting(address);
}

void Tunnel::sendHostAnnouncement(bool hidden) {
    // Without a channel (none set, or one refused by setChannel) there is
    // nothing to announce: "host" with empty fields would be a bogus entry.
    if (!masterKnown_ || !isActive() || channel_[0] == '\0')
        return;
    char text[kAnnouncementBufferSize] = {};
    const size_t length = formatHostAnnouncement(text, sizeof text, channel_, code_, hidden,
                                                 static_cast<unsigned>(peers_.size() + 1));
    if (length > 0)
        sendTo(reinterpret_cast<const uint8_t *>(text), length, masterAddress());
}

DatagramOutcome Tunnel::hostDatagram(DatagramKind kind, int index, const SocketAddress &source) {
    // A known address gets no second welcome; every other code is a
    // client's to hear.
    if (kind == DatagramKind::Hello && index < 0)
        return admitPeer(source);
    return DatagramOutcome::Dropped;
}

DatagramOutcome Tunnel::answerProbe(const SocketAddress &source) {
    if (!probeAnswers_.allow(AddressIdentity::of(source), clock_->now())) {
        ++drops_.rateLimited;
        return DatagramOutcome::Dropped;
    }
    sendTo(kProbeReplyCode.data(), kProbeReplyCode.size(), source);
    return DatagramOutcome::Handled;
}

DatagramOutcome Tunnel::admitPeer(const SocketAddress &source) {
    const size_t proven = peers_.size() - peers_.unprovenCount();
    if (maxClients_ != 0 && proven >= maxClients_) {
        ++drops_.clientLimit;
        return DatagramOutcome::Dropped;
    }
    // Room for the newcomer comes from the oldest unproven peer, never from
    // a proven one.
    if (maxClients_ != 0 && peers_.size() >= maxClients_)
        evictUnproven(1);
    else if (peers_.unprovenFull())
        evictUnproven(kUnprovenEvictionBatch);
    appendPeer(source);
    peers_.markUnproven(source);
    Peer &peer = peers_.back();
    peer.sendNow(kWelcomeCode.data(), kWelcomeCode.size(), socket_);
    // Asked at once rather than at the next whole second, so that a real
    // client proves itself within one round trip, long before newcomers can
    // push it out of the pool. Clients answer a ping at any time. Latency
    // is measured from the periodic pings only, as before.
    peer.sendNow(kPingCode.data(), kPingCode.size(), socket_);
    return DatagramOutcome::Handled;
}

std::optional<size_t> Tunnel::admitProvenPeer(const SocketAddress &source) {
    const int known = findPeer(source);
    if (known >= 0)
        return static_cast<size_t>(known);
    if (maxClients_ != 0 && peers_.size() - peers_.unprovenCount() >= maxClients_) {
        ++drops_.clientLimit;
        return std::nullopt;
    }
    if (maxClients_ != 0 && peers_.size() >= maxClients_)
        evictUnproven(1);
    appendPeer(source);
    return peers_.size() - 1;
}

void Tunnel::handleAcknowledge(size_t index) {
    Peer &peer = peers_[index];
    // Every peer of a host was pinged with its welcome.
    if (peer.markProven())
        peers_.markProven(peer.address());
    // An "ackn" before any periodic "ping" has nothing to be measured
    // against: the ping that follows a welcome only asks for proof. The
    // client timed that ping all the same, so it gets its "cool" like every
    // other "ackn"; an unmeasured peer is never held back.
    if (!peer.recordReply(clock_->now())) {
        peer.sendNow(kCoolCode.data(), kCoolCode.size(), socket_);
        return;
    }
    peer.clearMissedPings();

    if (peer.overMaximumTooLong(maxPing_, kOverMaxMeasurementsBeforeKick)) {
        peer.sendNow(kMaxPingCode.data(), kMaxPingCode.size(), socket_);
        removePeer(index);
        return;
    }

    const int32_t delay = balancePing_ ? balancingDelay(peer) : 0;
    peer.sendOrQueue(kCoolCode.data(), kCoolCode.size(), socket_, delay);
}

int32_t Tunnel::balancingDelay(const Peer &peer) const {
    return balancingDelayMs(balanceTarget(), peer.latencyMs());
}

void Tunnel::pingPeers() {
    if (!socketOpen_)
        return;
    // Last to first, as peers have always been pinged; the silent ones go
    // in one sweep afterwards.
    std::vector<bool> doomed(peers_.size(), false);
    size_t first = peers_.size();
    for (size_t i = peers_.size(); i-- > 0;) {
        Peer &peer = peers_[i];
        if (peer.countMissedPing() > kMaxUnansweredPings) {
            doomed[i] = true;
            first = i;
            continue;
        }
        peer.recordProbe(clock_->now());
        peer.sendNow(kPingCode.data(), kPingCode.size(), socket_);
    }
    if (first < peers_.size())
        peers_.removeMarked(doomed, first);
}

void Tunnel::flushDelayQueues() {
    for (Peer &peer : peers_)
        peer.releaseDue(socket_);
}

std::optional<TimePoint> Tunnel::nextDelayDue() const {
    std::optional<TimePoint> earliest;
    for (const Peer &peer : peers_) {
        const std::optional<TimePoint> due = peer.nextReleaseTime();
        if (due && (!earliest || *due < *earliest))
            earliest = due;
    }
    return earliest;
}

uint32_t Tunnel::balanceTarget() const {
    uint32_t largest = 0;
    bool measured = false;
    for (const Peer &peer : peers_) {
        // Without a maximum an unmeasured peer has no finite target to offer;
        // with one, it raises the target to that maximum.
        if (maxPing_ == 0 && peer.latencyMs() < 0)
            continue;
        largest = std::max(largest, static_cast<uint32_t>(peer.latencyMs()));
        measured = true;
    }
    if (!measured)
        return 0;
    if (maxPing_ != 0 && maxPing_ < largest)
        return maxPing_;
    return largest;
}

}  // namespace brindle

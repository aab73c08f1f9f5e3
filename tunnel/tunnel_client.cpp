// The client's side of the engine: joining a host (by address, name or
// channel), the join announcement, and what only a client's host may send.

#include "tunnel/tunnel.h"

#include "tunnel/announcement_text.h"
#include "tunnel/control_codes.h"
#include "tunnel/secure_layer.h"

namespace brindle {

// A client's socket is bound to the wildcard address of the host's family on a port the system
// picks. The host becomes peer 0, and the plain hello goes out unless a secured layer declines it,
// followed by the secured hello. The mode becomes Client only once all of this has succeeded.
TunnelResult Tunnel::connectTo(const SocketAddress &address) {
    if (socketOpen_)
        return TunnelResult::AlreadyRunning;
    family_ = address.family();
    if (family_ != AF_INET && family_ != AF_INET6)
        return TunnelResult::ResolveFailed;
    const TunnelResult opened = openSocket(SocketAddress::wildcard(family_, 0));
    if (opened != TunnelResult::Ok)
        return opened;
    appendPeer(address);
    if (!secure_ || secure_->plainHelloWanted())
        peers_.front().sendNow(kHelloCode.data(), kHelloCode.size(), socket_);
    if (secure_)
        secure_->sendHello();
    mode_ = TunnelMode::Client;
    return TunnelResult::Ok;
}

TunnelResult Tunnel::connectToHost(const char *hostText, uint16_t port) {
    SocketAddress address;
    if (!resolveAddress(hostText, port, AddressFamilyWanted::IPv6, address))
        return TunnelResult::ResolveFailed;
    return connectTo(address);
}

TunnelResult Tunnel::connectToChannel(const char *channel, const SocketAddress &host) {
    if (socketOpen_)
        return TunnelResult::AlreadyRunning;
    // Checked before connecting, so an unknown master leaves no socket open.
    if (!masterKnown_)
        return TunnelResult::MasterUnreachable;
    const TunnelResult connected = connectTo(host);
    if (connected != TunnelResult::Ok)
        return connected;
    // The join is sent only after connectTo, so the socket it is sent on exists; a null channel is
    // passed on as empty text.
    sendJoin(channel != nullptr ? channel : "");
    return TunnelResult::Ok;
}

void Tunnel::sendJoin(const char *text) {
    char announcement[kAnnouncementBufferSize] = {};
    const size_t length = formatJoinAnnouncement(announcement, sizeof announcement, text);
    // Too long for the buffer: sending a cut name would join the wrong host.
    if (length > 0)
        sendTo(reinterpret_cast<const uint8_t *>(announcement), length, masterAddress());
}

// Repeats the join: the announcement goes to the master only when there is text and the master is
// known, and the hello goes to peer 0 again.
void Tunnel::sendJoinAnnouncement(const char *text) {
    if (!socketOpen_)
        return;
    if (text != nullptr && masterKnown_)
        sendJoin(text);
    if (!peers_.empty() && (!secure_ || secure_->plainHelloWanted()))
        peers_.front().sendNow(kHelloCode.data(), kHelloCode.size(), socket_);
    if (secure_)
        secure_->retryJoin();
}

DatagramOutcome Tunnel::clientDatagram(DatagramKind kind, int index) {
    // A client hears nothing but its host, peer 0.
    if (index < 0)
        return DatagramOutcome::Dropped;
    switch (kind) {
        case DatagramKind::Welcome:
            // A second welcome, or one from any index other than 0, is dropped, so connected_ is
            // set only once.
            if (index != 0 || connected_)
                return DatagramOutcome::Dropped;
            connected_ = true;
            return DatagramOutcome::Handled;
        case DatagramKind::Ping:
            return answerPing(static_cast<size_t>(index));
        case DatagramKind::Cool:
            // A "cool" with no "ping" before it measures nothing.
            if (!peers_[static_cast<size_t>(index)].recordReply(clock_->now()))
                return DatagramOutcome::Dropped;
            return DatagramOutcome::Handled;
        case DatagramKind::MaxPing:
            // The host kicked this client for its latency; teardown keeps the mode and settings,
            // so the caller can still see it was a client.
            teardown();
            return DatagramOutcome::SessionEnded;
        default:
            return DatagramOutcome::Dropped;
    }
}

DatagramOutcome Tunnel::answerPing(size_t peer) {
    Peer &host = peers_[peer];
    // The reply goes out first, and the probe time is recorded afterwards; the host's "cool" is
    // later measured against that time through recordReply.
    host.sendNow(kAcknowledgeCode.data(), kAcknowledgeCode.size(), socket_);
    host.recordProbe(clock_->now());
    return DatagramOutcome::Handled;
}

}  // namespace brindle

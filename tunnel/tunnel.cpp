/*
 * Runs one UDP session as host or client: it opens and binds the socket, keeps the peer table and
 * reads datagrams in batches. receive first lets the secure layer watch its host, then reads; each
 * datagram goes through processDatagram, which counts unexplained drops, to dispatchDatagram,
 * which passes it through the secure layer when there is one, looks its source up among the peers,
 * classifies it and hands it to its kind's handler. teardown tells the peers of an active session
 * it is done and closes everything; stop also clears the mode.
 */
#include "tunnel/tunnel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tunnel/bnat_request.h"
#include "tunnel/control_codes.h"
#include "tunnel/datagram_kind.h"
#include "tunnel/secure_layer.h"

namespace brindle {

static_assert(PacketBatch::kSlotBytes == kFrameBufferSize, "a batch slot holds any frame");

namespace {

constexpr uint8_t kNatOpening[] = {'0'};

}  // namespace

// Without a clock the member steady_ is used; injectionRule_ is built from clock_, so clock_ must
// be declared before it, as members are initialized in declaration order.
Tunnel::Tunnel(const Clock *clock)
    : clock_(clock != nullptr ? clock : &steady_),
      injectionRule_(clock_),
      batch_(std::make_unique<PacketBatch>()) {}

// stop closes the session, telling the peers of an active one it is done, before the interfaces
// are cleared.
Tunnel::~Tunnel() {
    stop();
    interfaces_.clear();
}

bool Tunnel::setMasterServer(const char *hostText, uint16_t port) {
    SocketAddress resolved;
    // A failed resolution leaves the master address unchanged.
    if (!resolveAddress(hostText, port, AddressFamilyWanted::Any, resolved))
        return false;
    return setMasterAddress(resolved);
}

bool Tunnel::setMasterAddress(const SocketAddress &address) {
    if (!address.isSet())
        return false;
    master_ = address;
    masterKnown_ = true;
    return true;
}

// On an IPv6 socket an IPv4 master is given in IPv4-mapped form, the form in which such a socket
// reports IPv4 sources, so handleBnat's comparison can match.
SocketAddress Tunnel::masterAddress() const {
    if (family_ == AF_INET6 && master_.family() == AF_INET)
        return master_.mappedToIpv6();
    return master_;
}

// Only a socket that was both created and bound replaces socket_; on either failure the new one is
// discarded and socketOpen_ is left as it was.
TunnelResult Tunnel::openSocket(const SocketAddress &bindAddress) {
    UdpSocket opened = UdpSocket::create(bindAddress.family());
    if (!opened.isValid())
        return TunnelResult::SocketFailed;
    // Mapped IPv4 has to be allowed before bind for the IPv6 socket to take IPv4 senders as well.
    if (bindAddress.family() == AF_INET6)
        opened.allowIpv4Mapped();
    if (!opened.bind(bindAddress))
        return TunnelResult::BindFailed;
    opened.enlargeBuffers(kSocketBufferBytes);
    socket_ = std::move(opened);
    socketOpen_ = true;
    return TunnelResult::Ok;
}

// Every start refuses while a socket is open, not only while active: a
// joining client started again would otherwise lose its socket and gain a
// second host.
bool Tunnel::isActive() const {
    // A host counts as active as soon as its socket is open; a client only once connected_ is set.
    return socketOpen_ && (mode_ == TunnelMode::Host || connected_);
}

void Tunnel::setChannel(const char *channel, const char *code) {
    if (channel == nullptr || channel[0] == '\0') {
        channel_[0] = '\0';
        code_[0] = '\0';
        return;
    }
    const char *newCode = code != nullptr ? code : "";
    const size_t channelLength = std::strlen(channel);
    const size_t codeLength = std::strlen(newCode);
    // A channel or code too long changes neither; the copies include the terminator, so each
    // buffer needs room for its maximum length plus one.
    if (channelLength > kChannelMaxLength || codeLength > kCodeMaxLength)
        return;
    std::memcpy(channel_, channel, channelLength + 1);
    std::memcpy(code_, newCode, codeLength + 1);
}

void Tunnel::sendTo(const uint8_t *data, size_t length, const SocketAddress &destination) const {
    socket_.sendTo(data, length, destination);
}

// The nickname is cut at kNicknameMaxLength and sent without its terminator; a receiver reads up
// to the first zero byte or the datagram's end, so "Ann" goes out as the code plus three bytes.
void Tunnel::sendNick(const char *nickname) {
    if (nickname == nullptr)
        return;
    uint8_t datagram[kControlCodeLength + kNicknameMaxLength];
    std::memcpy(datagram, kNickTag.data(), kControlCodeLength);
    const size_t length = strnlen(nickname, kNicknameMaxLength);
    std::memcpy(datagram + kControlCodeLength, nickname, length);
    for (const Peer &peer : peers_)
        peer.sendNow(datagram, kControlCodeLength + length, socket_);
}

int Tunnel::findPeer(const SocketAddress &address) const {
    return peers_.find(address);
}

void Tunnel::appendPeer(const SocketAddress &address) {
    peers_.append(address, clock_);
}

void Tunnel::removePeer(size_t index) {
    peers_.remove(index);
}

void Tunnel::evictUnproven(size_t count) {
    drops_.unprovenEvicted += peers_.evictUnproven(count);
}

// Done goes out only from an active session, so a client still joining leaves silently; mode_ is
// kept, so a session ended through handleDone still knows its role.
void Tunnel::teardown() {
    if (isActive()) {
        for (const Peer &peer : peers_)
            peer.sendNow(kDoneCode.data(), kDoneCode.size(), socket_);
    }
    socketOpen_ = false;
    peers_.clear();
    connected_ = false;
    socket_.close();
    family_ = AF_UNSPEC;
}

void Tunnel::stop() {
    // Without an open socket nothing changes, mode_ included.
    if (!socketOpen_)
        return;
    teardown();
    mode_ = TunnelMode::None;
}

// Returns -1 when there is no socket or watchHost ended the session, 0 when the socket is not
// ready, else the number of injected frames; a maxDatagrams of zero or less reads batch after
// batch until one comes back short.
int Tunnel::receive(int maxDatagrams, const ReadyHandles &ready) {
    if (!socketOpen_)
        return -1;
    if (secure_)
        secure_->watchHost();
    if (!socketOpen_)
        return -1;
    if (!ready.socket)
        return 0;
    int injected = 0;
    int reads = 0;
    while (maxDatagrams <= 0 || reads < maxDatagrams) {
        // With maxDatagrams 10 and 4 already read, at most 6 are asked for; an unbounded read asks
        // for a full batch.
        const int wanted = maxDatagrams <= 0 ? PacketBatch::kSlots : maxDatagrams - reads;
        // The read never waits, so it is its own readiness test, and it
        // takes every datagram waiting (up to a batch) in one system call.
        if (socket_.receiveBatch(*batch_, wanted) < 0) {
            // A failed read is skipped, but a read without a bound must not
            // spin on an error that keeps coming back.
            if (errno == EAGAIN || errno == EWOULDBLOCK || maxDatagrams <= 0)
                break;
            // A failed read counts toward the bound, so a bounded loop still ends if errors keep
            // coming.
            ++reads;
            continue;
        }
        reads += batch_->count;
        // Frames from one batch go to each interface together.
        const bool hold = batch_->count > 1;
        if (hold)
            holdInjections(true);
        bool ended = false;
        // Once a datagram ends the session, the socket and peers are gone, so the batch's
        // remaining datagrams are left unhandled.
        for (int i = 0; i < batch_->count && !ended; ++i) {
            const DatagramOutcome outcome =
                processDatagram(batch_->slot(i), batch_->length[i], batch_->source[i]);
            if (outcome == DatagramOutcome::Injected)
                ++injected;
            else if (outcome == DatagramOutcome::SessionEnded)
                ended = true;
        }
        if (hold)
            holdInjections(false);
        if (ended)
            return injected;
        // Fewer than asked: nothing was left waiting.
        if (batch_->count < std::min(wanted, PacketBatch::kSlots))
            break;
    }
    return injected;
}

DatagramOutcome Tunnel::processDatagram(const uint8_t *data, size_t size,
                                        const SocketAddress &source) {
    // Snapshots the specific counters: a dropped datagram is counted as badDatagram only when
    // consoleBound, rateLimited, clientLimit and the refusals all stayed the same.
    const DropCounters before = drops_;
    const uint64_t refusedBefore = refusals_.total();
    const DatagramOutcome outcome = dispatchDatagram(data, size, source);
    // Drops with a reason of their own are counted where they happen.
    if (outcome == DatagramOutcome::Dropped && drops_.consoleBound == before.consoleBound &&
        drops_.rateLimited == before.rateLimited && drops_.clientLimit == before.clientLimit &&
        refusals_.total() == refusedBefore)
        ++drops_.badDatagram;
    return outcome;
}

DatagramOutcome Tunnel::dispatchDatagram(const uint8_t *data, size_t size,
                                         const SocketAddress &source) {
    if (!socketOpen_ || data == nullptr)
        return DatagramOutcome::Dropped;
    // The secure layer sees every datagram first; when it answers plain, data and size may now
    // describe its opened copy, and everything below works on that.
    if (secure_) {
        const SecuredInput secured = secure_->input(data, size, source);
        if (!secured.plain)
            return secured.outcome;
        data = secured.data;
        size = secured.size;
    }
    // Looked up after the secure layer, by the same source; a negative index means the source is
    // not a peer.
    const int index = findPeer(source);
    // A client hears nothing but its host.
    if (index < 0 && mode_ == TunnelMode::Client)
        return DatagramOutcome::Dropped;

    const DatagramKind kind = classifyDatagram(data, size);
    switch (kind) {
        case DatagramKind::Frame:
            if (index < 0)
                return DatagramOutcome::Dropped;
            return relayFromPeer(static_cast<size_t>(index), data, size);
        case DatagramKind::Probe:
            return answerProbe(source);
        case DatagramKind::Done:
            return index < 0 ? DatagramOutcome::Dropped : handleDone(static_cast<size_t>(index));
        case DatagramKind::Acknowledge:
            if (index < 0)
                return DatagramOutcome::Dropped;
            handleAcknowledge(static_cast<size_t>(index));
            return DatagramOutcome::Handled;
        // Each role's own codes.
        case DatagramKind::Hello:
        case DatagramKind::Welcome:
        case DatagramKind::Ping:
        case DatagramKind::Cool:
        case DatagramKind::MaxPing:
            // These kinds mean different things per role, so host and client each handle their
            // own.
            return mode_ == TunnelMode::Host ? hostDatagram(kind, index, source)
                                             : clientDatagram(kind, index);
        case DatagramKind::UnknownCode:
        case DatagramKind::Runt:
            return DatagramOutcome::Dropped;
        case DatagramKind::Bnat:
            return handleBnat(data, size, source);
        case DatagramKind::Nick: {
            if (index < 0)
                return DatagramOutcome::Dropped;
            const char *text = reinterpret_cast<const char *>(data + kControlCodeLength);
            // The nickname is the bytes after the code, up to the first zero byte or the
            // datagram's end.
            const size_t available = size - kControlCodeLength;
            const void *zero = std::memchr(text, 0, available);
            const size_t length = zero != nullptr
                                      ? static_cast<size_t>(static_cast<const char *>(zero) - text)
                                      : available;
            peers_[static_cast<size_t>(index)].setNickname(text, length);
            return DatagramOutcome::Handled;
        }
        case DatagramKind::Other:
            return DatagramOutcome::Dropped;
    }
    return DatagramOutcome::Dropped;
}

DatagramOutcome Tunnel::handleDone(size_t peer) {
    // A host removes whichever peer said Done, as does a client for any peer but index 0; Done
    // from a client's peer at index 0 tears the whole session down and stops the batch.
    if (peer != 0 || mode_ == TunnelMode::Host) {
        removePeer(peer);
        return DatagramOutcome::Handled;
    }
    teardown();
    return DatagramOutcome::SessionEnded;
}

DatagramOutcome Tunnel::handleBnat(const uint8_t *data, size_t size, const SocketAddress &source) {
    // Only the known master server may ask for this, its address compared in the socket's family
    // through masterAddress.
    if (!masterKnown_ || source != masterAddress())
        return DatagramOutcome::Dropped;
    const std::optional<BnatRequest> request = parseBnat(data, size);
    if (!request)
        return DatagramOutcome::Dropped;
    // The client's address is derived for the socket's family, and nothing is sent when none
    // results.
    const std::optional<SocketAddress> client = bnatTarget(*request, family_);
    if (!client)
        return DatagramOutcome::Dropped;
    // A single byte goes to that client.
    sendTo(kNatOpening, sizeof kNatOpening, *client);
    return DatagramOutcome::Handled;
}

}  // namespace brindle

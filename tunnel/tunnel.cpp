#include "tunnel/tunnel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tunnel/announcement_text.h"
#include "tunnel/bnat_request.h"
#include "tunnel/control_codes.h"
#include "tunnel/datagram_kind.h"
#include "tunnel/endpoint_spec.h"
#include "tunnel/latency.h"
#include "tunnel/secure_state.h"

namespace brindle {

static_assert(PacketBatch::kSlotBytes == kFrameBufferSize, "a batch slot holds any frame");

namespace {

constexpr uint8_t kNatOpening[] = {'0'};

}  // namespace

Tunnel::Tunnel(const Clock *clock)
    : clock_(clock != nullptr ? clock : &steady_),
      injectionRule_(clock_),
      batch_(std::make_unique<PacketBatch>()) {}

Tunnel::~Tunnel() {
    stop();
    interfaces_.clear();
}

bool Tunnel::setMasterServer(const char *hostText, uint16_t port) {
    SocketAddress resolved;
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

SocketAddress Tunnel::masterAddress() const {
    if (family_ == AF_INET6 && master_.family() == AF_INET)
        return master_.mappedToIpv6();
    return master_;
}

TunnelResult Tunnel::openSocket(const SocketAddress &bindAddress) {
    UdpSocket opened = UdpSocket::create(bindAddress.family());
    if (!opened.isValid())
        return TunnelResult::SocketFailed;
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
    if (plainHelloWanted())
        peers_.front().sendNow(kHelloCode.data(), kHelloCode.size(), socket_);
    if (secure_)
        sendSecuredHello();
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
    if (!masterKnown_)
        return TunnelResult::MasterUnreachable;
    const TunnelResult connected = connectTo(host);
    if (connected != TunnelResult::Ok)
        return connected;
    sendJoin(channel != nullptr ? channel : "");
    return TunnelResult::Ok;
}

bool Tunnel::isActive() const {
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
    if (channelLength > kChannelMaxLength || codeLength > kCodeMaxLength)
        return;
    std::memcpy(channel_, channel, channelLength + 1);
    std::memcpy(code_, newCode, codeLength + 1);
}

void Tunnel::sendTo(const uint8_t *data, size_t length, const SocketAddress &destination) const {
    socket_.sendTo(data, length, destination);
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

void Tunnel::sendJoin(const char *text) {
    char announcement[kAnnouncementBufferSize] = {};
    const size_t length = formatJoinAnnouncement(announcement, sizeof announcement, text);
    // Too long for the buffer: sending a cut name would join the wrong host.
    if (length > 0)
        sendTo(reinterpret_cast<const uint8_t *>(announcement), length, masterAddress());
}

void Tunnel::sendJoinAnnouncement(const char *text) {
    if (!socketOpen_)
        return;
    if (text != nullptr && masterKnown_)
        sendJoin(text);
    if (!peers_.empty() && plainHelloWanted())
        peers_.front().sendNow(kHelloCode.data(), kHelloCode.size(), socket_);
    if (secure_)
        secureRetry();
}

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
    const auto found = peerIndex_.find(AddressIdentity::of(address));
    return found == peerIndex_.end() ? -1 : static_cast<int>(found->second);
}

void Tunnel::appendPeer(const SocketAddress &address) {
    peers_.emplace_back(address, clock_);
    peerIndex_[AddressIdentity::of(address)] = peers_.size() - 1;
}

void Tunnel::rebuildIndexFrom(size_t first) {
    for (size_t i = first; i < peers_.size(); ++i)
        peerIndex_[AddressIdentity::of(peers_[i].address())] = i;
}

void Tunnel::removePeer(size_t index) {
    if (index >= peers_.size())
        return;
    const AddressIdentity key = AddressIdentity::of(peers_[index].address());
    peerIndex_.erase(key);
    unproven_.remove(key);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(index));
    rebuildIndexFrom(index);
}

void Tunnel::removePeers(const std::vector<bool> &doomed, size_t first) {
    size_t kept = first;
    for (size_t i = first; i < peers_.size(); ++i) {
        if (doomed[i]) {
            const AddressIdentity key = AddressIdentity::of(peers_[i].address());
            peerIndex_.erase(key);
            unproven_.remove(key);
            continue;
        }
        if (kept != i)
            peers_[kept] = std::move(peers_[i]);
        ++kept;
    }
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(kept), peers_.end());
    rebuildIndexFrom(first);
}

void Tunnel::evictUnproven(size_t count) {
    std::vector<bool> doomed(peers_.size(), false);
    size_t first = peers_.size();
    for (size_t evicted = 0; evicted < count; ++evicted) {
        const std::optional<AddressIdentity> oldest = unproven_.oldest();
        if (!oldest)
            break;
        const size_t index = peerIndex_.at(*oldest);
        unproven_.remove(*oldest);
        doomed[index] = true;
        first = std::min(first, index);
        ++drops_.unprovenEvicted;
    }
    if (first < peers_.size())
        removePeers(doomed, first);
}

void Tunnel::teardown() {
    if (isActive()) {
        for (const Peer &peer : peers_)
            peer.sendNow(kDoneCode.data(), kDoneCode.size(), socket_);
    }
    socketOpen_ = false;
    peers_.clear();
    peerIndex_.clear();
    unproven_.clear();
    connected_ = false;
    socket_.close();
    family_ = AF_UNSPEC;
}

void Tunnel::stop() {
    if (!socketOpen_)
        return;
    teardown();
    mode_ = TunnelMode::None;
}

int Tunnel::receive(int maxDatagrams, const ReadyHandles &ready) {
    if (!socketOpen_)
        return -1;
    if (secure_)
        watchSecuredHost();
    if (!socketOpen_)
        return -1;
    if (!ready.socket)
        return 0;
    int injected = 0;
    int reads = 0;
    while (maxDatagrams <= 0 || reads < maxDatagrams) {
        const int wanted = maxDatagrams <= 0 ? PacketBatch::kSlots : maxDatagrams - reads;
        // The read never waits, so it is its own readiness test, and it
        // takes every datagram waiting (up to a batch) in one system call.
        if (socket_.receiveBatch(*batch_, wanted) < 0) {
            // A failed read is skipped, but a read without a bound must not
            // spin on an error that keeps coming back.
            if (errno == EAGAIN || errno == EWOULDBLOCK || maxDatagrams <= 0)
                break;
            ++reads;
            continue;
        }
        reads += batch_->count;
        // Frames from one batch go to each interface together.
        const bool hold = batch_->count > 1;
        if (hold)
            holdInjections(true);
        bool ended = false;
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
    DatagramOutcome securedOutcome = DatagramOutcome::Dropped;
    if (secure_ && !securedInput(data, size, source, securedOutcome))
        return securedOutcome;
    const int index = findPeer(source);
    // A client hears nothing but its host.
    if (index < 0 && mode_ == TunnelMode::Client)
        return DatagramOutcome::Dropped;

    switch (classifyDatagram(data, size)) {
        case DatagramKind::Frame:
            if (index < 0)
                return DatagramOutcome::Dropped;
            return relayFromPeer(static_cast<size_t>(index), data, size);
        case DatagramKind::Probe:
            return answerProbe(source);
        case DatagramKind::Hello:
            // Only a host gets here with a stranger; a known address gets no
            // second welcome.
            return index < 0 ? admitPeer(source) : DatagramOutcome::Dropped;
        case DatagramKind::Done:
            return index < 0 ? DatagramOutcome::Dropped : handleDone(static_cast<size_t>(index));
        case DatagramKind::Acknowledge:
            if (index < 0)
                return DatagramOutcome::Dropped;
            handleAcknowledge(static_cast<size_t>(index));
            return DatagramOutcome::Handled;
        // The rest come only from a client's host.
        case DatagramKind::Welcome:
            if (index != 0 || mode_ == TunnelMode::Host || connected_)
                return DatagramOutcome::Dropped;
            connected_ = true;
            return DatagramOutcome::Handled;
        case DatagramKind::Ping:
            return index < 0 || mode_ == TunnelMode::Host ? DatagramOutcome::Dropped
                                                          : answerPing(static_cast<size_t>(index));
        case DatagramKind::Cool:
            // A "cool" with no "ping" before it measures nothing.
            if (index < 0 || mode_ == TunnelMode::Host ||
                !peers_[static_cast<size_t>(index)].recordReply(clock_->now()))
                return DatagramOutcome::Dropped;
            return DatagramOutcome::Handled;
        case DatagramKind::MaxPing:
            if (index < 0 || mode_ == TunnelMode::Host)
                return DatagramOutcome::Dropped;
            teardown();
            return DatagramOutcome::SessionEnded;
        case DatagramKind::UnknownCode:
        case DatagramKind::Runt:
            return DatagramOutcome::Dropped;
        case DatagramKind::Bnat:
            return handleBnat(data, size, source);
        case DatagramKind::Nick: {
            if (index < 0)
                return DatagramOutcome::Dropped;
            const char *text = reinterpret_cast<const char *>(data + kControlCodeLength);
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

DatagramOutcome Tunnel::answerProbe(const SocketAddress &source) {
    if (!probeAnswers_.allow(AddressIdentity::of(source), clock_->now())) {
        ++drops_.rateLimited;
        return DatagramOutcome::Dropped;
    }
    sendTo(kProbeReplyCode.data(), kProbeReplyCode.size(), source);
    return DatagramOutcome::Handled;
}

DatagramOutcome Tunnel::admitPeer(const SocketAddress &source) {
    const size_t proven = peers_.size() - unproven_.size();
    if (maxClients_ != 0 && proven >= maxClients_) {
        ++drops_.clientLimit;
        return DatagramOutcome::Dropped;
    }
    // Room for the newcomer comes from the oldest unproven peer, never from
    // a proven one.
    if (maxClients_ != 0 && peers_.size() >= maxClients_)
        evictUnproven(1);
    else if (unproven_.full())
        evictUnproven(kUnprovenEvictionBatch);
    appendPeer(source);
    unproven_.add(AddressIdentity::of(source));
    Peer &peer = peers_.back();
    peer.sendNow(kWelcomeCode.data(), kWelcomeCode.size(), socket_);
    // Asked at once rather than at the next whole second, so that a real
    // client proves itself within one round trip, long before newcomers can
    // push it out of the pool. Clients answer a ping at any time. Latency
    // is measured from the periodic pings only, as before.
    peer.sendNow(kPingCode.data(), kPingCode.size(), socket_);
    return DatagramOutcome::Handled;
}

DatagramOutcome Tunnel::handleDone(size_t peer) {
    if (peer != 0 || mode_ == TunnelMode::Host) {
        removePeer(peer);
        return DatagramOutcome::Handled;
    }
    teardown();
    return DatagramOutcome::SessionEnded;
}

DatagramOutcome Tunnel::answerPing(size_t peer) {
    Peer &host = peers_[peer];
    host.sendNow(kAcknowledgeCode.data(), kAcknowledgeCode.size(), socket_);
    host.recordProbe(clock_->now());
    return DatagramOutcome::Handled;
}

void Tunnel::handleAcknowledge(size_t index) {
    Peer &peer = peers_[index];
    // Every peer of a host was pinged with its welcome.
    if (peer.markProven())
        unproven_.remove(AddressIdentity::of(peer.address()));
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

DatagramOutcome Tunnel::handleBnat(const uint8_t *data, size_t size, const SocketAddress &source) {
    if (!masterKnown_ || source != masterAddress())
        return DatagramOutcome::Dropped;
    const std::optional<BnatRequest> request = parseBnat(data, size);
    if (!request)
        return DatagramOutcome::Dropped;
    const std::optional<SocketAddress> client = bnatTarget(*request, family_);
    if (!client)
        return DatagramOutcome::Dropped;
    sendTo(kNatOpening, sizeof kNatOpening, *client);
    return DatagramOutcome::Handled;
}

DatagramOutcome Tunnel::relayFromPeer(size_t index, const uint8_t *frame, size_t length) {
    // Before anything is learned from it: a refused frame must neither fill
    // the peer's console list nor claim an address of this LAN.
    if (injectionRule_.refreshDue())
        injectionRule_.refresh(captureDeviceNames());
    const InjectVerdict verdict = injectionRule_.check(frame, length, localConsoles_);
    if (verdict != BRINDLE_INJECT_OK) {
        refusals_.count(verdict, frame, injectionRule_.ports());
        return DatagramOutcome::Dropped;
    }
    const MacAddress source = MacAddress::sourceOf(frame);
    // One of this LAN's own frames coming back.
    if (isLocalConsole(source))
        return DatagramOutcome::Dropped;
    // Not learned, so not injected either: the capture would take it for a
    // local console and send it back.
    if (peers_[index].learnConsole(source) == ConsoleTable::AddResult::Full) {
        ++drops_.consoleBound;
        return DatagramOutcome::Dropped;
    }
    for (CaptureInterface &captureInterface : interfaces_)
        captureInterface.inject(frame, length);
    return DatagramOutcome::Injected;
}

int32_t Tunnel::balancingDelay(const Peer &peer) const {
    return balancingDelayMs(balanceTarget(), peer.latencyMs());
}

void Tunnel::forwardToPeers(const uint8_t *frame, size_t length) {
    if (secure_ && length > secure::kMaxSealedPayload) {
        ++secure_->counters.tooLarge;
        return;
    }
    if (!balancePing_ && !secure_) {
        // Nothing is delayed or sealed: the frame goes to every peer in the
        // batch that captureAndForward sends when its frames are done with.
        for (const Peer &peer : peers_) {
            if (outgoing_.full())
                socket_.sendBatch(outgoing_);
            outgoing_.add(frame, length, peer.address());
        }
        return;
    }
    const uint32_t target = balancePing_ ? balanceTarget() : 0;
    for (Peer &peer : peers_) {
        const int32_t delay = balancePing_ ? balancingDelayMs(target, peer.latencyMs()) : 0;
        peer.sendOrQueue(frame, length, socket_, delay);
    }
}

int Tunnel::captureAndForward(int maxFrames, bool lockToActiveInterface,
                              const ReadyHandles &ready) {
    if (interfaces_.empty())
        return 0;
    int count = 0;
    bool chosen = false;
    size_t chosenIndex = 0;
    for (size_t i = 0; i < interfaces_.size(); ++i) {
        if (!ready.interfaceMayHaveInput(i))
            continue;
        int reads = 0;
        bool more = true;
        while (more && (maxFrames <= 0 || reads < maxFrames)) {
            const int wanted = maxFrames <= 0 ? PacketBatch::kSlots : maxFrames - reads;
            interfaces_[i].readFrames(*batch_, wanted);
            // Fewer than asked: the device has nothing more for now.
            more = batch_->count == std::min(wanted, PacketBatch::kSlots);
            for (int f = 0; f < batch_->count; ++f) {
                // Too large for the buffer: dropped, and the device's reads
                // are over for this call.
                if (batch_->truncated[f]) {
                    more = false;
                    continue;
                }
                ++reads;
                if (handleCapturedFrame(i, batch_->slot(f), batch_->length[f])) {
                    if (!isEndpointText(interfaces_[i].deviceName())) {
                        chosen = true;
                        chosenIndex = i;
                    }
                    ++count;
                }
            }
            // The next read reuses the slots the batch points into.
            socket_.sendBatch(outgoing_);
        }
        if (chosen && lockToActiveInterface && deviceCount() > 1) {
            lockToInterface(chosenIndex);
            return count;
        }
    }
    return count;
}

void Tunnel::holdInjections(bool hold) {
    for (CaptureInterface &captureInterface : interfaces_) {
        if (hold)
            captureInterface.holdInjections();
        else
            captureInterface.releaseInjections();
    }
}

bool Tunnel::handleCapturedFrame(size_t from, const uint8_t *frame, size_t size) {
    if (!brindle_is_relayed_frame(frame, size))
        return false;
    const MacAddress source = MacAddress::sourceOf(frame);
    // Injected here from a peer: it must not travel back.
    if (isRemoteConsole(source))
        return false;
    if (localConsoles_.add(source) == ConsoleTable::AddResult::Full) {
        ++drops_.consoleBound;
        return false;
    }
    if (isActive())
        forwardToPeers(frame, size);
    bridgeToEndpoints(from, frame, size);
    // The lock chooses among devices (the caller): an emulator endpoint is
    // not a guess at where the consoles are, and always stays.
    return true;
}

void Tunnel::lockToInterface(size_t index) {
    // The copy opens the device afresh; frames pending on the old handles
    // are lost with them. Endpoints move over with their sockets.
    std::vector<CaptureInterface> kept;
    kept.emplace_back(interfaces_[index]);
    for (CaptureInterface &captureInterface : interfaces_) {
        if (isEndpointText(captureInterface.deviceName()))
            kept.push_back(std::move(captureInterface));
    }
    interfaces_ = std::move(kept);
}

size_t Tunnel::deviceCount() const {
    return static_cast<size_t>(
        std::count_if(interfaces_.begin(), interfaces_.end(),
                      [](const CaptureInterface &c) { return !isEndpointText(c.deviceName()); }));
}

std::vector<std::string> Tunnel::captureDeviceNames() const {
    std::vector<std::string> names;
    const size_t prefix = std::strlen(kInProcessPrefix);
    for (const CaptureInterface &captureInterface : interfaces_) {
        const char *name = captureInterface.deviceName();
        if (isEndpointText(name))
            continue;
        names.emplace_back(std::strncmp(name, kInProcessPrefix, prefix) == 0 ? name + prefix
                                                                             : name);
    }
    return names;
}

void Tunnel::bridgeToEndpoints(size_t from, const uint8_t *frame, size_t length) {
    // A device and an emulator endpoint in one run share a LAN, as they
    // would behind a bridge; two devices never do, which would join two
    // networks (or loop one).
    const bool fromEndpoint = isEndpointText(interfaces_[from].deviceName());
    for (size_t i = 0; i < interfaces_.size(); ++i) {
        if (i != from && (fromEndpoint || isEndpointText(interfaces_[i].deviceName())))
            interfaces_[i].inject(frame, length);
    }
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
        removePeers(doomed, first);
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

bool Tunnel::isRemoteConsole(const MacAddress &mac) const {
    return std::any_of(peers_.begin(), peers_.end(),
                       [&mac](const Peer &peer) { return peer.hasConsole(mac); });
}

bool Tunnel::isLocalConsole(const MacAddress &mac) const {
    return localConsoles_.contains(mac);
}

bool Tunnel::addInterface(const CaptureInterface &captureInterface) {
    interfaces_.push_back(captureInterface);
    return interfaces_.back().isOpen();
}

bool Tunnel::addInterface(CaptureInterface &&captureInterface) {
    interfaces_.push_back(std::move(captureInterface));
    return interfaces_.back().isOpen();
}

}  // namespace brindle

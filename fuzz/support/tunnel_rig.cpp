#include "fuzz/support/tunnel_rig.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/master_protocol.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/support/private_network.h"
#include "tunnel/tunnel.h"

namespace brindle::fuzz {

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using Ipv6Bytes = std::array<uint8_t, 16>;

// Long enough for a loaded machine, short enough that a real loss ends the
// run quickly; loopback and veth normally deliver within the send call.
constexpr milliseconds kArrivalCap{1000};

// 0 is the host a client joins; 3 is the master server, and only its exact
// address (port included) may send "bnat". 4 shares the master's IP with
// another port, 5 the host's: peers are told apart by IP alone.
constexpr const char *kSourceAddresses[] = {"127.0.0.2", "127.0.0.3", "::1",
                                            "127.0.0.1", "127.0.0.1", "127.0.0.2"};
constexpr size_t kSourceCount = std::size(kSourceAddresses);
constexpr size_t kHostSource = 0;
constexpr size_t kMasterSource = 3;
// Distinct IP addresses among the sources: the most peers a host can have.
constexpr size_t kMaxPeers = 4;
constexpr size_t kMaxControlDatagram = 20;  // "nick" and 16 bytes
// The most consoles a list may hold, per peer and for the local LAN, as
// documented; written out so that the engine's own bound is checked.
constexpr size_t kConsoleLimit = 64;
constexpr size_t kMaxAnnouncement = 255;

constexpr const char *kLanTunnel = "fzlan";
constexpr const char *kLanWire = "fzlanw";
constexpr const char *kIdleTunnel = "fzidle";
constexpr const char *kIdleWire = "fzidlew";
constexpr const char *kLanTunnelAddress = "02:00:00:00:fa:01";
// The tunnel captures in this process, not through the capture helper: the
// oracle relies on a capture handle seeing a frame as soon as the wire does,
// and on seeing every frame the fuzzer puts there.
constexpr const char *kLanCapture = "pcap:fzlan";
constexpr const char *kIdleCapture = "pcap:fzidle";

uint32_t bigEndian32(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

// A frame datagram by the protocol's own test, written out here so that the
// engine's version is checked rather than trusted.
bool isFrame(const Bytes &datagram) {
    return datagram.size() > 37 &&
           (bigEndian32(&datagram[26]) == 1 || bigEndian32(&datagram[30]) == 1);
}

bool startsWith(const Bytes &datagram, const char *text) {
    const size_t length = std::strlen(text);
    return datagram.size() >= length && std::memcmp(datagram.data(), text, length) == 0;
}

MacAddress sourceOf(const Bytes &frame) {
    return MacAddress::sourceOf(frame.data());
}

bool isBlank(uint8_t byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// The NAT opening a "bnat" asks for, read plainly and leniently: a numeric
// address before the first space within 64 bytes, then a port. Lenient is
// safe here: it only widens where an opening may go.
std::optional<std::pair<std::array<uint8_t, 16>, uint16_t>> bnatOpening(const Bytes &datagram) {
    if (isFrame(datagram) || !startsWith(datagram, "bnat"))
        return std::nullopt;
    const size_t end = std::min(datagram.size(), size_t{4 + 64});
    size_t space = 4;
    while (space < end && datagram[space] != ' ' && datagram[space] != 0)
        ++space;
    if (space == end || datagram[space] != ' ')
        return std::nullopt;
    const std::string host(datagram.begin() + 4, datagram.begin() + static_cast<long>(space));
    size_t at = space + 1;
    while (at < datagram.size() && isBlank(datagram[at]))
        ++at;
    uint32_t port = 0;
    for (; at < datagram.size() && datagram[at] >= '0' && datagram[at] <= '9'; ++at) {
        port = port * 10 + (datagram[at] - '0');
        if (port > 65535)
            return std::nullopt;
    }
    std::array<uint8_t, 16> address{};
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        address[10] = address[11] = 0xFF;
        std::memcpy(&address[12], &v4, 4);
    } else if (inet_pton(AF_INET6, host.c_str(), address.data()) != 1) {
        return std::nullopt;
    }
    return std::make_pair(address, static_cast<uint16_t>(port));
}

// A broadcast system-link frame from console n of a burst; side keeps the
// LAN's bursts apart from the peers'.
Bytes newConsoleFrame(uint8_t side, uint8_t seed, size_t n) {
    Bytes frame(60, side);
    std::fill(frame.begin(), frame.begin() + 6, 0xFF);
    const uint8_t mac[6] = {
        0x02, seed, side, 0x05, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    std::copy(mac, mac + 6, frame.begin() + 6);
    // Ethernet II, IPv4 from 0.0.0.1 to broadcast, UDP 3074 to 3074: a
    // console's frame, which the injection rule lets through.
    const uint8_t headers[] = {0x08, 0x00, 0x45, 0,    0,    46,   0, 0,  0,    0,
                               64,   17,   0,    0,    0,    0,    0, 1,  0xFF, 0xFF,
                               0xFF, 0xFF, 0x0C, 0x02, 0x0C, 0x02, 0, 26, 0,    0};
    std::copy(std::begin(headers), std::end(headers), frame.begin() + 12);
    return frame;
}

uint64_t macKey(const uint8_t *mac) {
    uint64_t key = 0;
    for (int i = 0; i < 6; ++i)
        key = key << 8 | mac[i];
    return key;
}

uint16_t bigEndian16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The injection rule's shape read plainly, apart from the engine's copy so
// that a fault there cannot hide here: a console's system-link frame,
// untagged IPv4 without options or fragments, UDP from 0.0.0.1 to 0.0.0.1 or
// broadcast on port 3074 both ways, from a unicast address, to broadcast or
// unicast, at most 1,500 bytes of payload.
bool consoleShaped(const Bytes &frame) {
    if (frame.size() < 42 || frame.size() > 1514 || frame[12] != 0x08 || frame[13] != 0x00 ||
        frame[14] != 0x45)
        return false;
    const size_t total = bigEndian16(&frame[16]);
    if (total < 28 || total > frame.size() - 14 || (bigEndian16(&frame[20]) & 0x3FFF) != 0 ||
        frame[23] != 17)
        return false;
    const uint32_t destination = bigEndian32(&frame[30]);
    if (bigEndian32(&frame[26]) != 1 || (destination != 1 && destination != 0xFFFFFFFF))
        return false;
    if (bigEndian16(&frame[34]) != 3074 || bigEndian16(&frame[36]) != 3074)
        return false;
    const uint64_t source = macKey(&frame[6]);
    if ((frame[6] & 1) != 0 || source == 0)
        return false;
    const bool broadcast = macKey(&frame[0]) == 0xFFFFFFFFFFFFull;
    return broadcast || (frame[0] & 1) == 0;
}

bool isBroadcast(const Bytes &frame) {
    return macKey(&frame[0]) == 0xFFFFFFFFFFFFull;
}

// A device's own hardware address, 0 when it cannot be told.
uint64_t deviceAddress(const char *device) {
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", device);
    const bool known = probe >= 0 && ioctl(probe, SIOCGIFHWADDR, &request) == 0;
    if (probe >= 0)
        ::close(probe);
    return known ? macKey(reinterpret_cast<const uint8_t *>(request.ifr_hwaddr.sa_data)) : 0;
}

// The address bytes as the tunnel's IPv6 socket sees them (IPv4 mapped).
Ipv6Bytes ipv6Of(const sockaddr *address) {
    Ipv6Bytes bytes{};
    if (address->sa_family == AF_INET6) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
    } else if (address->sa_family == AF_INET) {
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(&bytes[12], &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
    }
    return bytes;
}

Ipv6Bytes ipv6Of(const UdpEndpoint &endpoint) {
    return ipv6Of(reinterpret_cast<const sockaddr *>(&endpoint.address()));
}

// The first peer with the source's IP, as the protocol matches senders.
int peerIndexFor(const Tunnel &tunnel, const UdpEndpoint &source) {
    const auto &peers = tunnel.peers();
    for (size_t i = 0; i < peers.size(); ++i) {
        if (ipv6Of(peers[i].address().data()) == ipv6Of(source))
            return static_cast<int>(i);
    }
    return -1;
}

// Reads the input front to back; past its end every read gives zeros.
class InputReader {
public:
    InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    uint16_t u16() {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    Bytes take(size_t count) {
        count = std::min(count, size_ - std::min(at_, size_));
        Bytes bytes(data_ + at_, data_ + at_ + count);
        at_ += count;
        return bytes;
    }
    // A text of up to 254 bytes; length byte 255 means no text at all.
    std::optional<std::string> text() {
        const uint8_t length = byte();
        if (length == 255)
            return std::nullopt;
        const Bytes bytes = take(length);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Where a source reaches the tunnel's socket (bound to the IPv6 wildcard):
// the loopback address of the source's own family.
socklen_t tunnelAddress(const UdpEndpoint &source, uint16_t port, sockaddr_storage &to) {
    to = {};
    if (source.address().ss_family == AF_INET6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&to);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(port);
        return sizeof *address;
    }
    auto *address = reinterpret_cast<sockaddr_in *>(&to);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = htons(port);
    return sizeof *address;
}

[[noreturn]] void giveUp(const std::string &why) {
    std::fprintf(stderr, "fuzz rig: %s\n", why.c_str());
    std::exit(2);
}

}  // namespace

struct TunnelRig::Run {
    // Time moves only when an operation says so, which makes latency,
    // balancing and kick rules reproducible.
    test::FakeClock clock;
    Tunnel tunnel{&clock};
    bool twoInterfaces = false;
    bool locked = false;
    // Frames that reached the tunnel's capture device and are not read yet,
    // in arrival order.
    std::deque<Bytes> pending;
    // At least as many frame datagrams as bursts may have left unread in
    // the tunnel's socket.
    int unreadFrames = 0;
};

TunnelRig::TunnelRig(bool withLan) : withLan_(withLan), lan_(kLanCapture), idle_(kIdleCapture) {
    requirePrivateNetwork();
    std::string sniffError;
    if (!sniffer_.open(sniffError))
        giveUp("cannot watch loopback: " + sniffError);
    for (const char *address : kSourceAddresses) {
        sources_.push_back(std::make_unique<UdpEndpoint>(address, 0));
        if (!sources_.back()->isOpen())
            giveUp(std::string("cannot bind a source on ") + address);
    }
    if (!withLan_)
        return;
    std::string error;
    // A fixed address, so that a seed can carry it as a forged source.
    if (!createVethPair(kLanTunnel, kLanWire, error, kLanTunnelAddress) ||
        !createVethPair(kIdleTunnel, kIdleWire, error))
        giveUp(error);
    // Opened before any of the tunnel's handles: a device hands each frame to
    // its newest capture first, so once this one has a frame, the tunnel's
    // handle has it as well.
    arrival_ = LanLink::open(kLanTunnel, error);
    if (arrival_)
        wire_ = LanLink::open(kLanWire, error);
    if (!arrival_ || !wire_)
        giveUp(error);
    if (!lan_.open() || !idle_.open())
        giveUp(std::string("cannot capture: ") + lan_.errorText() + idle_.errorText());
    for (const char *device : {kLanTunnel, kIdleTunnel})
        deviceAddresses_.insert(deviceAddress(device));
}

TunnelRig::~TunnelRig() = default;

void TunnelRig::drainAll() {
    for (auto &source : sources_)
        source->drain();
    if (withLan_) {
        wire_->drain();
        arrival_->drain();
        std::vector<uint8_t> frame(kFrameBufferSize);
        // Bounded: the capture ring holds far fewer frames than this.
        for (int i = 0; i < 100000 && lan_.readFrame(frame.data(), frame.size()) > 0; ++i) {
        }
    }
}

void TunnelRig::noteDatagram(size_t source, const Bytes &datagram) {
    if (isFrame(datagram)) {
        // Frames leave only towards peers, only as captured, never more often
        // than the LAN carried them, and never back to where they came from.
        const int count = ++received_[{source, datagram}];
        FUZZ_CHECK(count <= lanInjected_[datagram]);
        return;
    }
    const std::string_view text(reinterpret_cast<const char *>(datagram.data()), datagram.size());
    if (source == kMasterSource && (startsWithAnnouncementWord(text, kAnnounceHost) ||
                                    startsWithAnnouncementWord(text, kAnnounceJoin))) {
        FUZZ_CHECK(datagram.size() <= kMaxAnnouncement);
        return;
    }
    FUZZ_CHECK(datagram.size() <= kMaxControlDatagram);
    if (datagram.size() > 4)
        FUZZ_CHECK(startsWith(datagram, "nick"));
}

void TunnelRig::checkOutgoing() {
    Bytes datagram;
    for (size_t source = 0; source < kSourceCount; ++source) {
        // Bounded: a socket buffer holds far fewer datagrams than this.
        for (int i = 0; i < 100000 && sources_[source]->receive(datagram, milliseconds(0)) >= 0;
             ++i)
            noteDatagram(source, datagram);
    }
}

bool TunnelRig::awaitDatagram(size_t source, const Bytes &expected) {
    const auto deadline = std::chrono::steady_clock::now() + kArrivalCap;
    Bytes datagram;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (sources_[source]->receive(datagram, std::max(left, milliseconds(0))) < 0)
            return false;
        noteDatagram(source, datagram);
        if (datagram == expected)
            return true;
    }
}

void TunnelRig::noteLanFrame(const Bytes &frame) {
    // The tunnel injects only frames its peers sent, each at most once here.
    const int count = ++seenOnLan_[frame];
    FUZZ_CHECK(count <= sentByPeers_[frame]);
    // And only frames that keep the injection rule: a console's frame on the
    // system-link port, from none of this LAN's machines (the devices own
    // addresses here: the namespace has no neighbours), and unicast only to
    // a console that was on the LAN.
    FUZZ_CHECK(consoleShaped(frame));
    FUZZ_CHECK(deviceAddresses_.count(macKey(frame.data() + 6)) == 0);
    FUZZ_CHECK(isBroadcast(frame) || lanSources_.count(macKey(frame.data())) == 1);
}

bool TunnelRig::collectLan(const Bytes *expected) {
    const auto deadline = std::chrono::steady_clock::now() + kArrivalCap;
    Bytes frame;
    for (;;) {
        milliseconds wait{0};
        if (expected) {
            wait = std::chrono::duration_cast<milliseconds>(deadline -
                                                            std::chrono::steady_clock::now());
            wait = std::max(wait, milliseconds(0));
        }
        if (!wire_->next(frame, wait))
            return expected == nullptr;
        noteLanFrame(frame);
        if (expected && frame == *expected)
            return true;
    }
}

void TunnelRig::allowCurrent(const Tunnel &tunnel, bool masterKnown) {
    allowed_.clear();
    openings_.clear();
    for (const Peer &peer : tunnel.peers())
        allowed_.insert({ipv6Of(peer.address().data()), peer.address().port()});
    if (masterKnown)
        allowed_.insert({ipv6Of(*sources_[kMasterSource]), sources_[kMasterSource]->port()});
}

void TunnelRig::noteSending(size_t source, const Bytes &datagram) {
    const Destination sender{ipv6Of(*sources_[source]), sources_[source]->port()};
    if (datagram.size() == 4 &&
        (startsWith(datagram, "PING") || std::memcmp(datagram.data(), "\x01\x23\x45\x67", 4) == 0))
        askers_.insert(sender);
    if (source == kMasterSource) {
        if (const auto opening = bnatOpening(datagram))
            openings_.insert(*opening);
    }
}

void TunnelRig::checkDestinations() {
    for (const SentDatagram &sent : sniffer_.take(tunnelPort_)) {
        const Destination to{sent.destination, sent.port};
        if (sent.payload == Bytes{'0'}) {
            // A NAT opening only where a "bnat" from the master's exact
            // address asked for one, once per request.
            const auto opening = openings_.find(to);
            FUZZ_CHECK(opening != openings_.end());
            openings_.erase(opening);
            continue;
        }
        FUZZ_CHECK(allowed_.count(to) == 1 || askers_.count(to) == 1);
    }
}

void TunnelRig::checkState(const Tunnel &tunnel, size_t hostSource) const {
    const auto &peers = tunnel.peers();
    const auto &local = tunnel.localConsoles();
    FUZZ_CHECK(local.size() <= kConsoleLimit);
    if (!tunnel.socketOpen())
        FUZZ_CHECK(peers.empty());
    if (tunnel.mode() == TunnelMode::Client) {
        FUZZ_CHECK(peers.size() <= 1);
        if (!peers.empty())
            FUZZ_CHECK(ipv6Of(peers[0].address().data()) == ipv6Of(*sources_[hostSource]));
    } else {
        FUZZ_CHECK(peers.size() <= kMaxPeers);
        for (size_t i = 0; i < peers.size(); ++i) {
            for (size_t j = i + 1; j < peers.size(); ++j)
                FUZZ_CHECK(ipv6Of(peers[i].address().data()) != ipv6Of(peers[j].address().data()));
        }
    }
    for (size_t i = 0; i < local.size(); ++i)
        FUZZ_CHECK(std::find(local.begin() + static_cast<long>(i) + 1, local.end(), local[i]) ==
                   local.end());
    for (const Peer &peer : peers) {
        FUZZ_CHECK(std::memchr(peer.nickname(), '\0', Peer::kNicknameSize) != nullptr);
        const auto &consoles = peer.consoles();
        FUZZ_CHECK(consoles.size() <= kConsoleLimit);
        for (size_t i = 0; i < consoles.size(); ++i) {
            // A console lives on one side only.
            FUZZ_CHECK(std::find(local.begin(), local.end(), consoles[i]) == local.end());
            FUZZ_CHECK(std::find(consoles.begin() + static_cast<long>(i) + 1, consoles.end(),
                                 consoles[i]) == consoles.end());
        }
    }
}

void TunnelRig::deliverOne(Run &run, size_t source, const Bytes &datagram, int limit) {
    Tunnel &tunnel = run.tunnel;
    // Whatever earlier bursts left unread goes first, so that the next read
    // is this datagram.
    for (int i = 0; i < 1000 && tunnel.socketOpen() &&
                    waitReadable(tunnel.socketDescriptor(), milliseconds(0));
         ++i)
        (void)tunnel.receive(0);
    run.unreadFrames = 0;

    bool expectInjected = false;
    bool fromPeer = false;
    bool keepsRule = false;
    if (isFrame(datagram)) {
        ++sentByPeers_[datagram];
        const int peer = tunnel.socketOpen() ? peerIndexFor(tunnel, *sources_[source]) : -1;
        fromPeer = peer >= 0;
        // A console the peer's full list does not hold is never injected,
        // and neither is a frame outside the injection rule.
        keepsRule =
            consoleShaped(datagram) && deviceAddresses_.count(macKey(&datagram[6])) == 0 &&
            (isBroadcast(datagram) || tunnel.isLocalConsole(MacAddress::fromBytes(&datagram[0])));
        expectInjected =
            keepsRule && peer >= 0 && !tunnel.isLocalConsole(sourceOf(datagram)) &&
            (tunnel.peers()[static_cast<size_t>(peer)].hasConsole(sourceOf(datagram)) ||
             tunnel.peers()[static_cast<size_t>(peer)].consoles().size() < kConsoleLimit);
    }
    const bool open = tunnel.socketOpen();
    const uint64_t refusedBefore = tunnel.injectRefusals().total();
    const bool remoteBefore = isFrame(datagram) && tunnel.isRemoteConsole(sourceOf(datagram));
    if (open) {
        noteSending(source, datagram);
        sockaddr_storage to;
        const socklen_t toLength = tunnelAddress(*sources_[source], tunnel.localPort(), to);
        FUZZ_CHECK(sources_[source]->sendTo(datagram.data(), datagram.size(),
                                            reinterpret_cast<sockaddr *>(&to), toLength));
        waitReadable(tunnel.socketDescriptor(), kArrivalCap);
    }
    const int injected = tunnel.receive(limit);
    if (!open) {
        FUZZ_CHECK(injected == -1);
        return;
    }
    // A peer's frame outside the injection rule is counted as refused, and
    // goes neither onto the LAN nor into a console list; one that keeps the
    // rule is never refused.
    if (fromPeer) {
        FUZZ_CHECK((tunnel.injectRefusals().total() == refusedBefore + 1) == !keepsRule);
        if (!keepsRule)
            FUZZ_CHECK(tunnel.isRemoteConsole(sourceOf(datagram)) == remoteBefore);
    }
    FUZZ_CHECK(injected == (expectInjected ? 1 : 0));
    if (expectInjected) {
        FUZZ_CHECK(tunnel.isRemoteConsole(sourceOf(datagram)));
        if (withLan_)
            FUZZ_CHECK(collectLan(&datagram));  // lost or altered on its way to the LAN
    }
}

void TunnelRig::deliverBurst(Run &run, const std::vector<std::pair<size_t, Bytes>> &datagrams,
                             int limit) {
    Tunnel &tunnel = run.tunnel;
    const bool open = tunnel.socketOpen();
    for (const auto &[source, datagram] : datagrams) {
        if (isFrame(datagram)) {
            ++sentByPeers_[datagram];
            ++run.unreadFrames;
        }
        if (!open)
            continue;
        noteSending(source, datagram);
        sockaddr_storage to;
        const socklen_t toLength = tunnelAddress(*sources_[source], tunnel.localPort(), to);
        sources_[source]->sendTo(datagram.data(), datagram.size(),
                                 reinterpret_cast<sockaddr *>(&to), toLength);
    }
    if (open)
        waitReadable(tunnel.socketDescriptor(), kArrivalCap);
    const int injected = tunnel.receive(limit);
    FUZZ_CHECK(open ? injected >= 0 && injected <= run.unreadFrames : injected == -1);
    run.unreadFrames -= std::max(injected, 0);
}

void TunnelRig::injectLan(Run &run, const std::vector<Bytes> &frames) {
    for (const Bytes &frame : frames) {
        if (!wire_->send(frame))
            continue;
        ++lanInjected_[frame];
        if (frame.size() >= 12)
            lanSources_.insert(macKey(frame.data() + 6));
        Bytes arrived;
        if (arrival_->next(arrived, kArrivalCap))
            run.pending.push_back(arrived);
    }
}

void TunnelRig::capture(Run &run, int maxFrames) {
    Tunnel &tunnel = run.tunnel;
    size_t reads = run.pending.size();
    if (maxFrames > 0)
        reads = std::min(reads, static_cast<size_t>(maxFrames));
    if (!withLan_)
        reads = 0;

    // What the relay must do with the frames it is about to read, judged on
    // the state before the call: remote consoles never change during it.
    // The local list takes new consoles only up to its bound.
    std::vector<Bytes> forwarded;
    std::vector<MacAddress> local = tunnel.localConsoles();
    for (size_t i = 0; i < reads; ++i) {
        const Bytes &frame = run.pending[i];
        if (!isFrame(frame) || tunnel.isRemoteConsole(sourceOf(frame)))
            continue;
        if (std::find(local.begin(), local.end(), sourceOf(frame)) == local.end()) {
            if (local.size() >= kConsoleLimit)
                continue;
            local.push_back(sourceOf(frame));
        }
        forwarded.push_back(frame);
    }
    const bool sendsAtOnce = tunnel.isActive() && !tunnel.balancePing();
    std::vector<size_t> receivers;
    for (const Peer &peer : tunnel.peers()) {
        for (size_t source = 0; source < kSourceCount; ++source) {
            if (ipv6Of(peer.address().data()) == ipv6Of(*sources_[source]) &&
                peer.address().port() == sources_[source]->port())
                receivers.push_back(source);
        }
    }

    const int counted = tunnel.captureAndForward(maxFrames, true);
    FUZZ_CHECK(counted == static_cast<int>(forwarded.size()));
    run.pending.erase(run.pending.begin(), run.pending.begin() + static_cast<long>(reads));
    if (run.twoInterfaces && !run.locked && counted > 0) {
        // Locking reopens the device; whatever the old handles held is gone.
        run.locked = true;
        run.pending.clear();
    }
    for (const Bytes &frame : forwarded) {
        FUZZ_CHECK(tunnel.isLocalConsole(sourceOf(frame)));
        if (!sendsAtOnce)
            continue;
        for (size_t source : receivers)
            FUZZ_CHECK(awaitDatagram(source, frame));  // lost or altered on its way to a peer
    }
}

void TunnelRig::consoleBurst(Run &run, size_t source, size_t count, uint8_t seed) {
    Tunnel &tunnel = run.tunnel;
    for (int i = 0; i < 1000 && tunnel.socketOpen() &&
                    waitReadable(tunnel.socketDescriptor(), milliseconds(0));
         ++i)
        (void)tunnel.receive(0);
    run.unreadFrames = 0;
    if (!tunnel.socketOpen())
        return;
    sockaddr_storage to;
    const socklen_t toLength = tunnelAddress(*sources_[source], tunnel.localPort(), to);
    int injected = 0;
    for (size_t n = 0; n < count; ++n) {
        const Bytes frame = newConsoleFrame(0xC0, seed, n);
        ++sentByPeers_[frame];
        noteSending(source, frame);
        sources_[source]->sendTo(frame.data(), frame.size(), reinterpret_cast<sockaddr *>(&to),
                                 toLength);
        // Read as it comes, so that no socket buffer overflows.
        if (n % 64 == 63)
            injected += std::max(tunnel.receive(0), 0);
    }
    for (int i = 0; i < 1000 && tunnel.socketOpen() &&
                    waitReadable(tunnel.socketDescriptor(), milliseconds(0));
         ++i)
        injected += std::max(tunnel.receive(0), 0);
    FUZZ_CHECK(injected <= static_cast<int>(count));
    // The frames injected here pass the arrival watcher's device on their
    // way out; clear them, or they hold up its next reads.
    if (withLan_)
        arrival_->drain();
}

void TunnelRig::lanConsoleBurst(Run &run, size_t count, uint8_t seed) {
    if (!withLan_)
        return;
    std::vector<Bytes> frames;
    for (size_t n = 0; n < count; ++n)
        frames.push_back(newConsoleFrame(0x1A, seed, n));
    injectLan(run, frames);
    // Read at once: the list takes the first of them up to its bound, and
    // the rest are neither learned nor forwarded.
    capture(run, 0);
}

void TunnelRig::run(const uint8_t *data, size_t size) {
    drainAll();
    lanInjected_.clear();
    lanSources_.clear();
    received_.clear();
    sentByPeers_.clear();
    seenOnLan_.clear();

    InputReader input(data, size);
    if (input.empty())
        return;
    const uint8_t header = input.byte();
    {
        Run run;
        Tunnel &tunnel = run.tunnel;
        if (header & 0x02)
            FUZZ_CHECK(tunnel.setMasterServer("127.0.0.1", sources_[kMasterSource]->port()));
        if (header & 0x01) {
            FUZZ_CHECK(tunnel.connectToHost(kSourceAddresses[kHostSource],
                                            sources_[kHostSource]->port()) == TunnelResult::Ok);
        } else {
            FUZZ_CHECK(tunnel.startHosting(SocketAddress::wildcard(AF_INET6, 0)) ==
                       TunnelResult::Ok);
        }
        tunnel.setBalancePing((header & 0x08) != 0);
        tunnelPort_ = tunnel.localPort();
        if (withLan_) {
            run.twoInterfaces = (header & 0x04) != 0;
            if (run.twoInterfaces) {
                // A lock in an earlier input closed it.
                if (!idle_.isOpen())
                    FUZZ_CHECK(idle_.open());
                tunnel.addInterface(std::move(idle_));
            }
            if (!lan_.isOpen())
                FUZZ_CHECK(lan_.open());
            tunnel.addInterface(std::move(lan_));
        }

        while (!input.empty()) {
            allowCurrent(tunnel, (header & 0x02) != 0);
            if (header & 0x01)
                allowed_.insert({ipv6Of(*sources_[kHostSource]), sources_[kHostSource]->port()});
            const uint8_t op = input.byte();
            const uint8_t arg = op >> 4;
            switch (op & 0x0F) {
                case 0: {
                    const size_t source = arg % kSourceCount;
                    const Bytes datagram = input.take(input.byte());
                    deliverOne(run, source, datagram, arg / kSourceCount);
                    break;
                }
                case 1: {
                    const size_t source = arg % kSourceCount;
                    const Bytes datagram = input.take(input.u16());
                    deliverOne(run, source, datagram, 0);
                    break;
                }
                case 2: {
                    std::vector<std::pair<size_t, Bytes>> datagrams;
                    for (int i = 0; i <= arg; ++i) {
                        const size_t source = input.byte() % kSourceCount;
                        datagrams.emplace_back(source, input.take(input.byte()));
                    }
                    deliverBurst(run, datagrams, input.byte() % 16);
                    break;
                }
                case 3: {
                    std::vector<Bytes> frames;
                    for (int i = 0; i <= arg; ++i) {
                        Bytes frame = input.take(size_t{14} + input.byte());
                        if (frame.size() >= 14)  // shorter ones are no Ethernet frame at all
                            frames.push_back(std::move(frame));
                    }
                    if (withLan_)
                        injectLan(run, frames);
                    break;
                }
                case 4:
                    capture(run, arg);
                    break;
                case 5:
                    run.clock.advance(milliseconds(input.byte() * 10));
                    break;
                case 6:
                    tunnel.pingPeers();
                    break;
                case 7:
                    tunnel.flushDelayQueues();
                    break;
                case 8: {
                    const auto nickname = input.text();
                    tunnel.sendNick(nickname ? nickname->c_str() : nullptr);
                    break;
                }
                case 9:
                    tunnel.setMaxPing(input.byte() * 8u);
                    break;
                case 10:
                    tunnel.setBalancePing((arg & 1) != 0);
                    break;
                case 11:
                    tunnel.sendHostAnnouncement((arg & 1) != 0);
                    break;
                case 12: {
                    const auto text = input.text();
                    tunnel.sendJoinAnnouncement(text ? text->c_str() : nullptr);
                    break;
                }
                case 13:
                    if (arg == 15) {
                        // Index 15 is never a peer here: the operation is free
                        // for a burst of new consoles, from a peer or, with the
                        // source byte's top bit, on the LAN.
                        const uint8_t where = input.byte();
                        const size_t count = kConsoleLimit + input.byte();
                        const uint8_t seed = input.byte();
                        if (where & 0x80)
                            lanConsoleBurst(run, count, seed);
                        else
                            consoleBurst(run, where % kSourceCount, count, seed);
                    } else {
                        tunnel.removePeer(arg);
                    }
                    break;
                case 14: {
                    const auto channel = input.text();
                    const auto code = input.text();
                    tunnel.setChannel(channel ? channel->c_str() : nullptr,
                                      code ? code->c_str() : nullptr);
                    break;
                }
                default:
                    if (arg == 0) {
                        // The session torn down: on a client by its host,
                        // which leaves the mode and settings; a host has
                        // only stop.
                        if (header & 0x01)
                            deliverOne(run, kHostSource, Bytes{'d', 'o', 'n', 'e'}, 0);
                        else
                            tunnel.stop();
                    } else if (arg == 1) {
                        tunnel.stop();
                    } else {
                        const int injected = tunnel.receive(arg);
                        FUZZ_CHECK(injected >= -1 && injected <= arg &&
                                   injected <= run.unreadFrames);
                        run.unreadFrames -= std::max(injected, 0);
                    }
                    break;
            }
            checkOutgoing();
            if (withLan_)
                collectLan(nullptr);
            checkState(tunnel, kHostSource);
            for (const Peer &peer : tunnel.peers())
                allowed_.insert({ipv6Of(peer.address().data()), peer.address().port()});
            checkDestinations();
        }
        // Destroying the tunnel tells its peers "done".
        allowCurrent(tunnel, (header & 0x02) != 0);
        for (CaptureInterface &device : tunnel.interfaces()) {
            if (std::strcmp(device.deviceName(), kLanCapture) == 0)
                lan_ = std::move(device);
            else
                idle_ = std::move(device);
        }
        tunnel.interfaces().clear();
    }
    // The tunnel is gone: its "done" datagrams and anything late are checked.
    checkDestinations();
    checkOutgoing();
    if (withLan_)
        collectLan(nullptr);
}

}  // namespace brindle::fuzz

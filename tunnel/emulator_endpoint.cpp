/*
 * Relays system-link frames between the tunnel and emulators over one UDP socket. open() parses
 * the spec, binds the socket and puts it, the optional fixed peer, the counters and the learned
 * emulators into a shared state that copies of the endpoint also use. readFrame drains a bounded
 * number of datagrams, counting and dropping strangers, empty, oversized and non-system-link ones.
 * The first admitted frame is forwarded to the other emulators and returned. inject sends a
 * shape-checked frame to the peer or to every current emulator. Without a peer, senders are
 * learned into a table whose slots free up once silent beyond kEmulatorLifetime.
 */
#include "tunnel/emulator_endpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include "tunnel/capture_interface.h"
#include "tunnel/datagram_kind.h"

namespace brindle {

namespace {

// Same emulator: same family, IP address and port. Two emulators on one
// machine differ only by their ports.
bool sameSender(const SocketAddress &a, const SocketAddress &b) {
    // An unset first address matches nothing.
    return a.isSet() && sameHost(a, b) && a.port() == b.port();
}

}  // namespace

EmulatorEndpoint::EmulatorEndpoint(const char *spec, const Clock *clock)
    : clock_(clock != nullptr ? clock : &steadyClock()) {
    // A null spec or one too long for deviceName_ is not copied.
    if (spec != nullptr && std::strlen(spec) < sizeof deviceName_)
        std::memcpy(deviceName_, spec, std::strlen(spec) + 1);
}

bool EmulatorEndpoint::open() {
    // An already opened endpoint, or a copy of one, keeps its socket instead of binding again.
    if (shared_)
        return true;
    const std::optional<EndpointSpec> spec = parseEndpointSpec(deviceName_);
    if (!spec) {
        std::snprintf(errorText_, sizeof errorText_,
                      "not udp:PORT, udp:ADDR:PORT or udp:[ADDR]:PORT, with ,peer=ADDR:PORT");
        return false;
    }
    // Every failure below returns before shared_ is set, so the endpoint stays closed and the new
    // socket goes with the discarded state.
    auto shared = std::make_shared<Shared>();
    shared->socket = UdpSocket::create(spec->bind.family());
    if (!shared->socket.isValid()) {
        std::snprintf(errorText_, sizeof errorText_, "socket: %s", std::strerror(errno));
        return false;
    }
    // An IPv6 socket that accepts IPv4-mapped addresses serves emulators of both families.
    if (spec->bind.family() == AF_INET6)
        shared->socket.allowIpv4Mapped();
    if (!shared->socket.bind(spec->bind)) {
        std::snprintf(errorText_, sizeof errorText_, "bind: %s", std::strerror(errno));
        return false;
    }
    shared->socket.enlargeBuffers(kSocketBufferBytes);
    shared->peer = spec->peer;
    shared_ = std::move(shared);
    errorText_[0] = '\0';
    return true;
}

void EmulatorEndpoint::close() {
    // Only this endpoint's share is dropped; copies sharing the state keep the socket open.
    shared_.reset();
}

int EmulatorEndpoint::readFrame(uint8_t *buffer, size_t capacity) {
    if (!shared_)
        return -1;
    EndpointCounters &counters = shared_->counters;
    // A stream of rejected datagrams can hold the caller for at most kDatagramsPerRead reads per
    // call.
    for (int reads = 0; reads < kDatagramsPerRead; ++reads) {
        sockaddr_storage storage{};
        socklen_t storageLength = sizeof storage;
        // MSG_TRUNC gives the datagram's real length, so an oversized one is
        // never mistaken for a frame cut to fit.
        const ssize_t received =
            ::recvfrom(shared_->socket.descriptor(), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr *>(&storage), &storageLength);
        // Any receive error, including an empty socket, reads as "no frame now".
        if (received < 0)
            return 0;
        const SocketAddress source = SocketAddress::fromSockaddr(
            reinterpret_cast<const sockaddr *>(&storage), storageLength);
        const size_t length = static_cast<size_t>(received);
        // With a fixed peer only its exact address and port pass; otherwise any learnable address
        // may, subject to admit().
        if (shared_->peer.isSet() ? !sameSender(source, shared_->peer)
                                  : !isLearnableAddress(source)) {
            ++counters.droppedStranger;
        } else if (length == 0) {
            ++counters.droppedEmpty;
        } else if (length > kMaxFrameBytes || length > capacity) {
            ++counters.droppedOversized;
        } else if (!brindle_is_relayed_frame(buffer, length) || !hasFrameShape(buffer, length)) {
            ++counters.droppedNotSystemLink;
        } else if (admit(source)) {
            ++counters.framesIn;
            // Every other emulator gets the frame with its sender skipped, so emulators on one
            // endpoint hear each other; a failed send does not stop the frame being returned.
            sendToEmulators(buffer, length, source);
            return static_cast<int>(length);
        }
    }
    // This point is reached only when every read in the loop was rejected.
    ++counters.floodBounded;
    return 0;
}

int EmulatorEndpoint::inject(const uint8_t *frame, size_t length) {
    if (!shared_)
        return -1;
    if (length > kMaxFrameBytes) {
        ++shared_->counters.oversizedNotSent;
        return -1;
    }
    if (!hasFrameShape(frame, length)) {
        ++shared_->counters.refusedNotSent;
        return -1;
    }
    // An unset skip excludes no one. The result is 0 only when every send went out in full, and -1
    // when any failed, even if others were delivered.
    return sendToEmulators(frame, length, SocketAddress()) ? 0 : -1;
}

bool EmulatorEndpoint::hasFrameShape(const uint8_t *frame, size_t length) const {
    // A full frame with its check sequence, as emulators may send them.
    constexpr int kMtu = static_cast<int>(kMaxFrameBytes - BRINDLE_CAPTURE_ETHERNET_HEADER);
    return brindle_inject_shape(frame, length, kMtu, &ports_) == BRINDLE_INJECT_OK;
}

bool EmulatorEndpoint::admit(const SocketAddress &source) {
    // In peer mode the sender was already matched against the peer in readFrame.
    if (shared_->peer.isSet())
        return true;
    if (learn(source))
        return true;
    ++shared_->counters.droppedNoRoom;
    return false;
}

bool EmulatorEndpoint::isCurrent(const Emulator &emulator, TimePoint now) const {
    // The lifetime bound is inclusive, so an emulator heard exactly kEmulatorLifetime ago is still
    // current.
    return emulator.used && now - emulator.lastHeard <= kEmulatorLifetime;
}

bool EmulatorEndpoint::learn(const SocketAddress &source) {
    const TimePoint now = clock_->now();
    Emulator *free = nullptr;
    for (Emulator &emulator : shared_->emulators) {
        // A known sender only has its lastHeard refreshed and keeps its slot.
        if (emulator.used && sameSender(emulator.address, source)) {
            emulator.lastHeard = now;
            return true;
        }
        // The first unused or stale slot is remembered, but the scan goes on so a later match for
        // this sender still wins.
        if (free == nullptr && !isCurrent(emulator, now))
            free = &emulator;
    }
    // A full table keeps the emulators already playing rather than letting
    // a newcomer push one of them out.
    if (free == nullptr)
        return false;
    free->address = source;
    free->lastHeard = now;
    free->used = true;
    return true;
}

bool EmulatorEndpoint::sendToEmulators(const uint8_t *frame, size_t length,
                                       const SocketAddress &skip) {
    bool allSent = true;
    // framesOut counts only sends that wrote the whole length.
    const auto sendOne = [&](const SocketAddress &destination) {
        if (shared_->socket.sendTo(frame, length, destination) == static_cast<ssize_t>(length))
            ++shared_->counters.framesOut;
        else
            allSent = false;
    };
    if (shared_->peer.isSet()) {
        if (!sameSender(shared_->peer, skip))
            sendOne(shared_->peer);
        return allSent;
    }
    const TimePoint now = clock_->now();
    for (const Emulator &emulator : shared_->emulators) {
        if (isCurrent(emulator, now) && !sameSender(emulator.address, skip))
            sendOne(emulator.address);
    }
    return allSent;
}

int EmulatorEndpoint::selectableFd() const {
    return shared_ ? shared_->socket.descriptor() : -1;
}

SocketAddress EmulatorEndpoint::localAddress() const {
    return shared_ ? shared_->socket.localAddress() : SocketAddress();
}

EndpointCounters EmulatorEndpoint::counters() const {
    return shared_ ? shared_->counters : EndpointCounters();
}

size_t EmulatorEndpoint::emulatorCount() const {
    if (!shared_)
        return 0;
    // In peer mode the peer counts as one emulator whether or not it has been heard.
    if (shared_->peer.isSet())
        return 1;
    const TimePoint now = clock_->now();
    size_t count = 0;
    for (const Emulator &emulator : shared_->emulators)
        count += isCurrent(emulator, now) ? 1 : 0;
    return count;
}

}  // namespace brindle

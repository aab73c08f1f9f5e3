// The LAN side of the engine: the capture interfaces, what is captured and
// sent to the peers, what peers send that is injected, locking to the
// interface the consoles use, and bridging emulator endpoints to devices.

#include "tunnel/tunnel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tunnel/latency.h"
#include "tunnel/secure_layer.h"

namespace brindle {

void Tunnel::refreshLanMachines() {
    injectionRule_.refresh(captureDeviceNames());
}

DatagramOutcome Tunnel::relayFromPeer(size_t index, const uint8_t *frame, size_t length) {
    // Before anything is learned from it: a refused frame must neither fill
    // the peer's console list nor claim an address of this LAN.
    if (injectionRule_.isStale())
        refreshLanMachines();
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

void Tunnel::forwardToPeers(const uint8_t *frame, size_t length) {
    if (secure_ && !secure_->sealable(length))
        return;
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
                    if (!interfaces_[i].isEndpoint()) {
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
        if (captureInterface.isEndpoint())
            kept.push_back(std::move(captureInterface));
    }
    interfaces_ = std::move(kept);
}

size_t Tunnel::deviceCount() const {
    return static_cast<size_t>(
        std::count_if(interfaces_.begin(), interfaces_.end(),
                      [](const CaptureInterface &c) { return !c.isEndpoint(); }));
}

std::vector<std::string> Tunnel::captureDeviceNames() const {
    std::vector<std::string> names;
    const size_t prefix = std::strlen(kInProcessPrefix);
    for (const CaptureInterface &captureInterface : interfaces_) {
        if (captureInterface.isEndpoint())
            continue;
        const char *name = captureInterface.deviceName();
        names.emplace_back(std::strncmp(name, kInProcessPrefix, prefix) == 0 ? name + prefix
                                                                             : name);
    }
    return names;
}

void Tunnel::bridgeToEndpoints(size_t from, const uint8_t *frame, size_t length) {
    // A device and an emulator endpoint in one run share a LAN, as they
    // would behind a bridge; two devices never do, which would join two
    // networks (or loop one).
    const bool fromEndpoint = interfaces_[from].isEndpoint();
    for (size_t i = 0; i < interfaces_.size(); ++i) {
        if (i != from && (fromEndpoint || interfaces_[i].isEndpoint()))
            interfaces_[i].inject(frame, length);
    }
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

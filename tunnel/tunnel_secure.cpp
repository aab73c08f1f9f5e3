// The Tunnel's side of a secured session: its public calls, handed to the
// SecureLayer, and what the layer may do to the Tunnel in return.

#include "tunnel/tunnel.h"

#include "tunnel/secure_layer.h"

namespace brindle {

class Tunnel::LayerSession final : public SecureLayer::Session {
public:
    explicit LayerSession(Tunnel &tunnel) : tunnel_(tunnel) {}

    void send(const uint8_t *data, size_t length, const SocketAddress &to) override {
        tunnel_.sendTo(data, length, to);
    }
    PeerTable &peers() override { return tunnel_.peers_; }
    std::optional<size_t> admitProven(const SocketAddress &source) override {
        return tunnel_.admitProvenPeer(source);
    }
    bool connected() const override { return tunnel_.connected_; }
    void markConnected() override { tunnel_.connected_ = true; }
    void end() override { tunnel_.teardown(); }

private:
    Tunnel &tunnel_;
};

void Tunnel::secureHosting(const secure::HostKey &hostKey) {
    secure_ = std::make_unique<SecureLayer>(hostKey, std::make_unique<LayerSession>(*this), clock_);
}

void Tunnel::secureJoining(ClientSecurity security) {
    secure_ = std::make_unique<SecureLayer>(std::move(security),
                                            std::make_unique<LayerSession>(*this), clock_);
}

// Each call into secure_ here does nothing, or gives None or nullptr, until secureHosting or
// secureJoining has made a layer, so callers must set one up first.
void Tunnel::providePassword(const std::string &password, bool remember) {
    if (secure_)
        secure_->providePassword(password, remember);
}

SecureStatus Tunnel::secureStatus() const {
    return secure_ ? secure_->status() : SecureStatus::None;
}

void Tunnel::refuseDowngrade() {
    if (secure_)
        secure_->refuseDowngrade();
}

// The pointer refers into the current layer and stops being valid once secure_ is replaced by
// another setup call.
const SecureCounters *Tunnel::secureCounters() const {
    return secure_ ? &secure_->counters() : nullptr;
}

// A sink given before any layer exists is dropped, not kept for a later layer.
void Tunnel::setSecureEvents(std::function<void(SecureEvent, const SocketAddress &)> sink) {
    if (secure_)
        secure_->setEvents(std::move(sink));
}

}  // namespace brindle

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tunnel/replay_window.h"
#include "tunnel/secure_handshake.h"

namespace brindle::secure {

// One peer's sealed traffic after the join: ChaCha20-Poly1305 (IETF) with a
// counter nonce per direction, the header as associated data, and a replay
// window on what arrives. Keys are wiped when it goes.
class SecureChannel {
public:
    explicit SecureChannel(const SessionKeys &keys);
    ~SecureChannel();
    SecureChannel(const SecureChannel &) = delete;
    SecureChannel &operator=(const SecureChannel &) = delete;

    // Seals payload into the channel's own buffer and gives the sealed
    // message, or nothing when the payload is over kMaxSealedPayload.
    struct Sealed {
        const uint8_t *data;
        size_t size;
    };
    std::optional<Sealed> seal(const uint8_t *payload, size_t size);
    // Opens a data message into out (room for size - kEnvelopeOverhead
    // bytes); the payload size, or nothing when the message is malformed,
    // forged, tampered with or replayed.
    std::optional<size_t> open(const uint8_t *message, size_t size, uint8_t *out);

    uint64_t sent() const { return nextCounter_; }

private:
    SessionKeys keys_;
    uint64_t nextCounter_ = 0;
    ReplayWindow window_;
    std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace brindle::secure

#pragma once

// The secured join as pure functions: the client's initiation, the host's
// check and response, the client's check, and the keys both derive. The
// order of operations is the Noise NNpsk0 pattern's
//   -> psk, e
//   <- e, ee
// built from libsodium's primitives (docs/user/secured-sessions.md has the
// mapping). Both proofs bind both sides' fresh nonces and the host's salt.

#include <array>
#include <cstdint>
#include <optional>

#include "tunnel/secure_wire.h"

namespace brindle::secure {

using Key = std::array<uint8_t, kKeySize>;

// One direction's key each. The client sends with the key the host
// receives with, and the other way round.
struct SessionKeys {
    Key send{};
    Key receive{};
};

// Noise's symmetric state: chaining key, handshake hash, cipher key and its
// nonce. Wiped when destroyed.
class SymmetricState {
public:
    static constexpr size_t kHashSize = 64;

    SymmetricState();
    ~SymmetricState();
    SymmetricState(const SymmetricState &other) = default;
    SymmetricState &operator=(const SymmetricState &other) = default;

    void mixHash(const uint8_t *data, size_t size);
    void mixKey(const uint8_t *input, size_t size);
    void mixKeyAndHash(const uint8_t *input, size_t size);
    // Seals an empty payload: the tag proves the key, and goes into the hash.
    Mac encryptAndHash();
    bool decryptAndHash(const Mac &mac);
    // First key initiator to responder, second the other way.
    std::array<Key, 2> split() const;

private:
    std::array<uint8_t, kHashSize> chainingKey_{};
    std::array<uint8_t, kHashSize> hash_{};
    Key cipherKey_{};
    uint64_t cipherNonce_ = 0;
    bool hasKey_ = false;
};

// An X25519 key pair made for one join; the secret is wiped when destroyed.
struct Ephemeral {
    Ephemeral();
    ~Ephemeral();
    Ephemeral(const Ephemeral &) = default;
    Ephemeral &operator=(const Ephemeral &) = default;

    PublicKey publicKey{};
    Key secretKey{};
};

// What the client keeps between its initiation and the host's response.
struct InitiatorState {
    Challenge challenge;
    Ephemeral ephemeral;
    SymmetricState symmetric;
    Proof initiation;
};

struct ResponderResult {
    Proof response;
    SessionKeys keys;
};

// Fresh random bytes for nonces and salts.
void randomBytes(uint8_t *out, size_t size);
Nonce randomNonce();

// Client: the initiation answering challenge, proving passwordKey.
InitiatorState createInitiation(const Key &passwordKey, const Challenge &challenge);
// Host: checks an initiation against the challenge it issued; the response
// and the session keys when the client proved the same password key.
std::optional<ResponderResult> acceptInitiation(const Key &passwordKey, const Challenge &challenge,
                                                const Proof &initiation);
// Client: checks the host's response; the session keys when the host proved
// the same password key for this very join.
std::optional<SessionKeys> acceptResponse(const InitiatorState &state, const Proof &response);

}  // namespace brindle::secure

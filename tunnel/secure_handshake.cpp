/*
 * Runs the two-message password handshake on libsodium primitives. SymmetricState carries the
 * chaining key, the running hash and the cipher key, and the helpers below apply each message's
 * steps to it in a fixed order. The client builds its state and first tag with createInitiation
 * and keeps that state. The host rebuilds the same state from the challenge, checks the tag, mixes
 * in its own ephemeral key and the Diffie-Hellman result, and answers with a second tag. The
 * client repeats those steps on a copy and checks that tag, and both sides then split the chaining
 * key into two directional keys.
 */
#include "tunnel/secure_handshake.h"

#include <cstring>

#include <sodium.h>

namespace brindle::secure {

namespace {

// Names this protocol and its primitives; always hashed into the first
// state (Noise would pad a name this short instead, so the states differ
// from Noise's; kept, since peers must agree on it).
constexpr char kProtocolName[] = "Brindle_NNpsk0_25519_ChaChaPoly_BLAKE2b_kdf";
// Starts the prologue, ahead of both nonces and the salt.
constexpr char kPrologueLabel[] = "brindle secured session 1";
// crypto_kdf's context: exactly eight bytes.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "BrndlKDF";

// Noise's HKDF(ck, input) with up to three outputs, from BLAKE2b and
// crypto_kdf: a BLAKE2b keyed with the chaining key extracts a 32-byte key
// from input; crypto_kdf expands it, output i under subkey id i.
void deriveOutputs(const std::array<uint8_t, SymmetricState::kHashSize> &chainingKey,
                   const uint8_t *input, size_t size, uint8_t *first, size_t firstSize,
                   uint8_t *second, size_t secondSize, uint8_t *third, size_t thirdSize) {
    // The extract step is BLAKE2b over the input, keyed with the 64-byte chaining key, giving a
    // 32-byte master key for crypto_kdf; the null, zero-size input that split passes still yields
    // one.
    uint8_t extracted[crypto_kdf_KEYBYTES];
    crypto_generichash(extracted, sizeof extracted, input, size, chainingKey.data(),
                       chainingKey.size());
    // Subkey ids 1, 2 and 3 under one context give separate outputs; each size here is 32 or 64
    // bytes.
    crypto_kdf_derive_from_key(first, firstSize, 1, kKdfContext, extracted);
    crypto_kdf_derive_from_key(second, secondSize, 2, kKdfContext, extracted);
    // Only mixKeyAndHash asks for a third output: chaining key, hash input and cipher key.
    if (third != nullptr)
        crypto_kdf_derive_from_key(third, thirdSize, 3, kKdfContext, extracted);
    sodium_memzero(extracted, sizeof extracted);
}

// Noise's ChaChaPoly nonce: four zero bytes, then the counter little-endian.
void cipherNonce(uint64_t counter, uint8_t out[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
    std::memset(out, 0, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
    for (size_t i = 0; i < 8; ++i)
        out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Concatenates the label without its terminator, the client nonce, the host nonce and the salt, in
// that order, and hashes them once; a change to any byte changes every tag after it.
void mixPrologue(SymmetricState &state, const Challenge &challenge) {
    uint8_t prologue[sizeof kPrologueLabel - 1 + 2 * kNonceSize + kSaltSize];
    uint8_t *at = prologue;
    std::memcpy(at, kPrologueLabel, sizeof kPrologueLabel - 1);
    at += sizeof kPrologueLabel - 1;
    std::memcpy(at, challenge.clientNonce.data(), kNonceSize);
    at += kNonceSize;
    std::memcpy(at, challenge.hostNonce.data(), kNonceSize);
    at += kNonceSize;
    std::memcpy(at, challenge.salt.data(), kSaltSize);
    state.mixHash(prologue, sizeof prologue);
}

// The start both sides share: name, prologue, then "psk" and "e" of the
// first message, whose ephemeral key is the client's.
SymmetricState firstMessageState(const Key &passwordKey, const Challenge &challenge,
                                 const PublicKey &clientEphemeral) {
    // Both sides must take these steps in this order: name, prologue, password key, ephemeral key
    // into the hash, ephemeral key into the key.
    SymmetricState state;
    mixPrologue(state, challenge);
    // The password key is mixed in before the first tag is made, so only a peer holding the same
    // key produces a tag the host can verify.
    state.mixKeyAndHash(passwordKey.data(), passwordKey.size());
    state.mixHash(clientEphemeral.data(), clientEphemeral.size());
    // With a pre-shared key Noise mixes every ephemeral key into the key too.
    state.mixKey(clientEphemeral.data(), clientEphemeral.size());
    return state;
}

bool diffieHellman(const Key &secret, const PublicKey &remote, Key &shared) {
    // Refuses low-order points, whose result would be all zeros.
    return crypto_scalarmult(shared.data(), secret.data(), remote.data()) == 0;
}

// "e, ee" of the second message, whose ephemeral key is the host's.
bool secondMessageKeys(SymmetricState &state, const PublicKey &hostEphemeral, const Key &secret,
                       const PublicKey &remote) {
    // The host's ephemeral key goes into the hash and the key before the shared secret, mirroring
    // the first message.
    state.mixHash(hostEphemeral.data(), hostEphemeral.size());
    state.mixKey(hostEphemeral.data(), hostEphemeral.size());
    Key shared;
    if (!diffieHellman(secret, remote, shared))
        return false;
    // The shared secret is mixed in, then wiped; when the Diffie-Hellman fails the callers give up
    // the join.
    state.mixKey(shared.data(), shared.size());
    sodium_memzero(shared.data(), shared.size());
    return true;
}

// A function-local static, so sodium_init runs once on first use and later calls return the kept
// result.
bool initialised() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

SymmetricState::SymmetricState() {
    (void)initialised();
    // The name is longer than the hash, so it is hashed, as Noise says.
    crypto_generichash(hash_.data(), hash_.size(), reinterpret_cast<const uint8_t *>(kProtocolName),
                       sizeof kProtocolName - 1, nullptr, 0);
    // The hash and the chaining key start out equal.
    chainingKey_ = hash_;
}

SymmetricState::~SymmetricState() {
    sodium_memzero(chainingKey_.data(), chainingKey_.size());
    sodium_memzero(cipherKey_.data(), cipherKey_.size());
}

// h becomes BLAKE2b(h || data), with the hash size as the output length.
void SymmetricState::mixHash(const uint8_t *data, size_t size) {
    crypto_generichash_state hashing;
    crypto_generichash_init(&hashing, nullptr, 0, hash_.size());
    crypto_generichash_update(&hashing, hash_.data(), hash_.size());
    crypto_generichash_update(&hashing, data, size);
    crypto_generichash_final(&hashing, hash_.data(), hash_.size());
}

// Two outputs: the next chaining key and a fresh 32-byte cipher key, whose nonce restarts at zero.
void SymmetricState::mixKey(const uint8_t *input, size_t size) {
    std::array<uint8_t, kHashSize> nextChainingKey;
    deriveOutputs(chainingKey_, input, size, nextChainingKey.data(), nextChainingKey.size(),
                  cipherKey_.data(), cipherKey_.size(), nullptr, 0);
    // The temporary is wiped after the copy, so only chainingKey_ keeps the secret.
    chainingKey_ = nextChainingKey;
    sodium_memzero(nextChainingKey.data(), nextChainingKey.size());
    cipherNonce_ = 0;
    hasKey_ = true;
}

// Three outputs: the next chaining key, 64 bytes that go into the hash, and the cipher key.
void SymmetricState::mixKeyAndHash(const uint8_t *input, size_t size) {
    std::array<uint8_t, kHashSize> nextChainingKey;
    std::array<uint8_t, kHashSize> hashInput;
    deriveOutputs(chainingKey_, input, size, nextChainingKey.data(), nextChainingKey.size(),
                  hashInput.data(), hashInput.size(), cipherKey_.data(), cipherKey_.size());
    chainingKey_ = nextChainingKey;
    sodium_memzero(nextChainingKey.data(), nextChainingKey.size());
    mixHash(hashInput.data(), hashInput.size());
    cipherNonce_ = 0;
    hasKey_ = true;
}

Mac SymmetricState::encryptAndHash() {
    Mac mac{};
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    // Uses the nonce, then advances it, so a second tag under the same key would take nonce 1
    // until mixKey resets it.
    cipherNonce(cipherNonce_++, nonce);
    unsigned long long macSize = 0;
    // The payload is empty; libsodium still wants real pointers for it.
    uint8_t none[1] = {};
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(none, mac.data(), &macSize, none, 0,
                                                       hash_.data(), hash_.size(), nullptr, nonce,
                                                       cipherKey_.data());
    // The tag goes into the hash, so every later tag and the split keys depend on it.
    mixHash(mac.data(), mac.size());
    return mac;
}

bool SymmetricState::decryptAndHash(const Mac &mac) {
    if (!hasKey_)
        return false;
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    cipherNonce(cipherNonce_, nonce);
    uint8_t none[1] = {};
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(none, nullptr, none, 0, mac.data(),
                                                           hash_.data(), hash_.size(), nonce,
                                                           cipherKey_.data()) != 0)
        return false;
    // The nonce and the hash move only on success, so a failed check leaves the state as it was.
    ++cipherNonce_;
    mixHash(mac.data(), mac.size());
    return true;
}

// Derives from the chaining key alone and leaves the state unchanged.
std::array<Key, 2> SymmetricState::split() const {
    std::array<Key, 2> keys;
    deriveOutputs(chainingKey_, nullptr, 0, keys[0].data(), keys[0].size(), keys[1].data(),
                  keys[1].size(), nullptr, 0);
    return keys;
}

Ephemeral::Ephemeral() {
    (void)initialised();
    // crypto_kx_keypair gives an X25519 pair that crypto_scalarmult accepts.
    crypto_kx_keypair(publicKey.data(), secretKey.data());
}

Ephemeral::~Ephemeral() {
    sodium_memzero(secretKey.data(), secretKey.size());
}

void randomBytes(uint8_t *out, size_t size) {
    (void)initialised();
    randombytes_buf(out, size);
}

Nonce randomNonce() {
    Nonce nonce;
    randomBytes(nonce.data(), nonce.size());
    return nonce;
}

InitiatorState createInitiation(const Key &passwordKey, const Challenge &challenge) {
    InitiatorState state;
    state.challenge = challenge;
    // The ephemeral key pair was already generated by InitiatorState's member constructor.
    state.symmetric = firstMessageState(passwordKey, challenge, state.ephemeral.publicKey);
    state.initiation.clientNonce = challenge.clientNonce;
    state.initiation.hostNonce = challenge.hostNonce;
    state.initiation.ephemeral = state.ephemeral.publicKey;
    // Through the hash, this tag proves the password key and also commits to the nonces, the salt
    // and the ephemeral key.
    state.initiation.mac = state.symmetric.encryptAndHash();
    return state;
}

std::optional<ResponderResult> acceptInitiation(const Key &passwordKey, const Challenge &challenge,
                                                const Proof &initiation) {
    // sodium_memcmp compares in constant time; an initiation for other nonces is refused before
    // any key work.
    if (sodium_memcmp(initiation.clientNonce.data(), challenge.clientNonce.data(), kNonceSize) !=
            0 ||
        sodium_memcmp(initiation.hostNonce.data(), challenge.hostNonce.data(), kNonceSize) != 0)
        return std::nullopt;
    SymmetricState state = firstMessageState(passwordKey, challenge, initiation.ephemeral);
    if (!state.decryptAndHash(initiation.mac))
        return std::nullopt;

    // Each accepted initiation gets a fresh host ephemeral key.
    Ephemeral ephemeral;
    if (!secondMessageKeys(state, ephemeral.publicKey, ephemeral.secretKey, initiation.ephemeral))
        return std::nullopt;
    ResponderResult result;
    result.response.clientNonce = challenge.clientNonce;
    result.response.hostNonce = challenge.hostNonce;
    result.response.ephemeral = ephemeral.publicKey;
    // The tag is made after ee, so it also proves the host took part in the Diffie-Hellman.
    result.response.mac = state.encryptAndHash();
    const std::array<Key, 2> keys = state.split();
    // split's first key runs from initiator to responder, so the host receives with it.
    result.keys.receive = keys[0];
    result.keys.send = keys[1];
    return result;
}

std::optional<SessionKeys> acceptResponse(const InitiatorState &state, const Proof &response) {
    if (sodium_memcmp(response.clientNonce.data(), state.challenge.clientNonce.data(),
                      kNonceSize) != 0 ||
        sodium_memcmp(response.hostNonce.data(), state.challenge.hostNonce.data(), kNonceSize) != 0)
        return std::nullopt;
    // Works on a copy, so a forged response leaves the kept InitiatorState usable for the host's
    // real one.
    SymmetricState symmetric = state.symmetric;
    if (!secondMessageKeys(symmetric, response.ephemeral, state.ephemeral.secretKey,
                           response.ephemeral))
        return std::nullopt;
    // Checked after ee, matching the host's order of encryptAndHash after secondMessageKeys.
    if (!symmetric.decryptAndHash(response.mac))
        return std::nullopt;
    const std::array<Key, 2> keys = symmetric.split();
    SessionKeys session;
    // The client sends with the first key, the one the host receives with.
    session.send = keys[0];
    session.receive = keys[1];
    return session;
}

}  // namespace brindle::secure

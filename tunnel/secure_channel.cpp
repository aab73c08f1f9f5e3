/*
 * Seals and opens one peer's data messages, with one session key per direction. seal writes a data
 * header, then encrypts the payload after it, with the header as associated data. open reads the
 * counter from the header, asks the replay window, decrypts, and only then marks the counter.
 */
#include "tunnel/secure_channel.h"

#include <cstring>

#include <sodium.h>

#include "tunnel/secure_wire.h"

namespace brindle::secure {

namespace {

// Builds the 12-byte IETF nonce as four zero bytes, then the counter little-endian; counter 0x0102
// puts 0x02 in byte 4 and 0x01 in byte 5.
void counterNonce(uint64_t counter, uint8_t out[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
    std::memset(out, 0, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
    for (size_t i = 0; i < 8; ++i)
        out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

SecureChannel::SecureChannel(const SessionKeys &keys)
    : keys_(keys), buffer_(new uint8_t[kMaxSealedSize]) {}

SecureChannel::~SecureChannel() {
    sodium_memzero(keys_.send.data(), keys_.send.size());
    sodium_memzero(keys_.receive.data(), keys_.receive.size());
}

std::optional<SecureChannel::Sealed> SecureChannel::seal(const uint8_t *payload, size_t size) {
    if (size > kMaxSealedPayload || (payload == nullptr && size != 0))
        return std::nullopt;
    // The counter advances on every seal that passes the size check, so no nonce repeats under the
    // send key.
    const uint64_t counter = nextCounter_++;
    // The returned message points into buffer_, so each seal overwrites the message the previous
    // one gave.
    uint8_t *out = buffer_.get();
    writeDataHeader(counter, out);
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    counterNonce(counter, nonce);
    unsigned long long sealedSize = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out + kHeaderSize, &sealedSize, payload, size, out,
                                              kHeaderSize, nullptr, nonce, keys_.send.data());
    return Sealed{out, kHeaderSize + static_cast<size_t>(sealedSize)};
}

std::optional<size_t> SecureChannel::open(const uint8_t *message, size_t size, uint8_t *out) {
    const std::optional<uint64_t> counter = dataCounter(message, size);
    if (!counter || !window_.mayAccept(*counter))
        return std::nullopt;
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    counterNonce(*counter, nonce);
    unsigned long long openedSize = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &openedSize, nullptr, message + kHeaderSize,
                                                  size - kHeaderSize, message, kHeaderSize, nonce,
                                                  keys_.receive.data()) != 0)
        return std::nullopt;
    // Marking only after decryption succeeds keeps forged counters from moving the window.
    window_.mark(*counter);
    return static_cast<size_t>(openedSize);
}

}  // namespace brindle::secure

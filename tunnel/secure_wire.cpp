/*
 * Builds and checks the bytes of secured handshake and data messages. Every writer lays down the
 * common header (tag, type, type-dependent bytes, then the marker at 26..33) and fills its body.
 * Every parser first runs securedType, which checks tag, marker, exact size and zero bytes, and
 * only then copies fields out with take, so no field is read beyond a size that was accepted.
 */
#include "tunnel/secure_wire.h"

#include <algorithm>
#include <cstring>

namespace brindle::secure {

namespace {

constexpr uint8_t kTag[] = {'s', 'e', 'c'};
constexpr size_t kTypeOffset = 3;
constexpr size_t kVersionOffset = 4;
// The client nonce fills bytes 8..23, leaving 24..25 as the two zero bytes handshakeHeaderValid
// checks.
constexpr size_t kClientNonceOffset = 8;
// A data header puts its eight-byte counter at 4..11, where a handshake has its version and zero
// bytes, so data messages carry no version byte; bytes 12..25 stay zero.
constexpr size_t kCounterOffset = 4;
constexpr size_t kBodyOffset = kHeaderSize;

bool allZero(const uint8_t *data, size_t size) {
    return std::all_of(data, data + size, [](uint8_t byte) { return byte == 0; });
}

// Handshake header: tag, type, version, three zero bytes, the client nonce,
// two zero bytes, the marker.
void writeHandshakeHeader(MessageType type, const Nonce &clientNonce, uint8_t *out) {
    // Clearing first leaves bytes 5..7 and 24..25 zero, as handshakeHeaderValid requires.
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, kTag, sizeof kTag);
    out[kTypeOffset] = static_cast<uint8_t>(type);
    out[kVersionOffset] = kVersion;
    std::memcpy(out + kClientNonceOffset, clientNonce.data(), kNonceSize);
    std::memcpy(out + kMarkerOffset, kMarker.data(), kMarker.size());
}

// Checks byte 4 against kVersion and that bytes 5..7 and 24..25 are zero; tag and marker are
// checked by securedType before this runs.
bool handshakeHeaderValid(const uint8_t *data) {
    return data[kVersionOffset] == kVersion && allZero(data + kVersionOffset + 1, 3) &&
           allZero(data + kClientNonceOffset + kNonceSize, 2);
}

// Copies exactly N bytes; every caller passes an offset that securedType's size check keeps inside
// the datagram.
template <size_t N>
void take(std::array<uint8_t, N> &field, const uint8_t *from) {
    std::memcpy(field.data(), from, N);
}

}  // namespace

std::optional<MessageType> securedType(const uint8_t *data, size_t size) {
    // Tag and marker are compared only once size reaches kHeaderSize, so all 34 header bytes are
    // there to read.
    if (data == nullptr || size < kHeaderSize || std::memcmp(data, kTag, sizeof kTag) != 0 ||
        std::memcmp(data + kMarkerOffset, kMarker.data(), kMarker.size()) != 0)
        return std::nullopt;
    const auto type = static_cast<MessageType>(data[kTypeOffset]);
    size_t wanted = 0;
    switch (type) {
        case MessageType::Data:
            // A data message may be any size from kEnvelopeOverhead (34 + 16 = 50) to
            // kMaxSealedSize, and its 14 bytes at 12..25 must be zero; byte 4 is not checked as a
            // version because the counter occupies it.
            if (size < kEnvelopeOverhead || size > kMaxSealedSize ||
                !allZero(data + kCounterOffset + 8, kMarkerOffset - kCounterOffset - 8))
                return std::nullopt;
            return type;
        case MessageType::Hello:
            wanted = kHelloSize;
            break;
        case MessageType::Challenge:
            wanted = kChallengeSize;
            break;
        case MessageType::Initiation:
        case MessageType::Response:
            wanted = kProofSize;
            break;
        case MessageType::Refusal:
            wanted = kRefusalSize;
            break;
        // Any other type byte is not a secured message, and the datagram is left to be treated as
        // plain.
        default:
            return std::nullopt;
    }
    // Handshake sizes are exact: 80 for a hello, 66 for a challenge, 98 for an initiation or
    // response, 50 for a refusal.
    if (size != wanted || !handshakeHeaderValid(data))
        return std::nullopt;
    // The hello's padding is zero, so it carries nothing a parser could miss.
    if (type == MessageType::Hello && !allZero(data + kBodyOffset, kHelloSize - kBodyOffset))
        return std::nullopt;
    return type;
}

size_t writeHello(const Hello &hello, uint8_t *out) {
    // The hello's 46 bytes past the header must be zero for securedType to accept it, so the whole
    // message is cleared, not only the header.
    std::memset(out, 0, kHelloSize);
    writeHandshakeHeader(MessageType::Hello, hello.clientNonce, out);
    return kHelloSize;
}

size_t writeChallenge(const Challenge &challenge, uint8_t *out) {
    writeHandshakeHeader(MessageType::Challenge, challenge.clientNonce, out);
    std::memcpy(out + kBodyOffset, challenge.hostNonce.data(), kNonceSize);
    std::memcpy(out + kBodyOffset + kNonceSize, challenge.salt.data(), kSaltSize);
    return kChallengeSize;
}

// The type argument decides whether the bytes read as an initiation or a response; the body is
// host nonce, ephemeral key, then MAC, covering all 98 bytes.
size_t writeProof(MessageType type, const Proof &proof, uint8_t *out) {
    writeHandshakeHeader(type, proof.clientNonce, out);
    uint8_t *body = out + kBodyOffset;
    std::memcpy(body, proof.hostNonce.data(), kNonceSize);
    std::memcpy(body + kNonceSize, proof.ephemeral.data(), kKeySize);
    std::memcpy(body + kNonceSize + kKeySize, proof.mac.data(), kMacSize);
    return kProofSize;
}

size_t writeRefusal(const Refusal &refusal, uint8_t *out) {
    writeHandshakeHeader(MessageType::Refusal, refusal.clientNonce, out);
    std::memcpy(out + kBodyOffset, refusal.hostNonce.data(), kNonceSize);
    return kRefusalSize;
}

std::optional<Hello> parseHello(const uint8_t *data, size_t size) {
    if (securedType(data, size) != MessageType::Hello)
        return std::nullopt;
    Hello hello;
    take(hello.clientNonce, data + kClientNonceOffset);
    return hello;
}

std::optional<Challenge> parseChallenge(const uint8_t *data, size_t size) {
    if (securedType(data, size) != MessageType::Challenge)
        return std::nullopt;
    Challenge challenge;
    take(challenge.clientNonce, data + kClientNonceOffset);
    take(challenge.hostNonce, data + kBodyOffset);
    take(challenge.salt, data + kBodyOffset + kNonceSize);
    return challenge;
}

// The caller names the type it expects and the bytes must carry that same type, so an initiation
// is never parsed as a response.
std::optional<Proof> parseProof(MessageType type, const uint8_t *data, size_t size) {
    if ((type != MessageType::Initiation && type != MessageType::Response) ||
        securedType(data, size) != type)
        return std::nullopt;
    Proof proof;
    take(proof.clientNonce, data + kClientNonceOffset);
    take(proof.hostNonce, data + kBodyOffset);
    take(proof.ephemeral, data + kBodyOffset + kNonceSize);
    take(proof.mac, data + kBodyOffset + kNonceSize + kKeySize);
    return proof;
}

std::optional<Refusal> parseRefusal(const uint8_t *data, size_t size) {
    if (securedType(data, size) != MessageType::Refusal)
        return std::nullopt;
    Refusal refusal;
    take(refusal.clientNonce, data + kClientNonceOffset);
    take(refusal.hostNonce, data + kBodyOffset);
    return refusal;
}

// The counter is stored lowest byte first from offset 4: a counter of 0x0102 puts 0x02 at offset 4
// and 0x01 at offset 5, the rest of 4..11 zero.
void writeDataHeader(uint64_t counter, uint8_t *out) {
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, kTag, sizeof kTag);
    out[kTypeOffset] = static_cast<uint8_t>(MessageType::Data);
    for (size_t i = 0; i < 8; ++i)
        out[kCounterOffset + i] = static_cast<uint8_t>(counter >> (8 * i));
    std::memcpy(out + kMarkerOffset, kMarker.data(), kMarker.size());
}

// Rebuilds the little-endian counter written by writeDataHeader, only after securedType has
// accepted the message as data.
std::optional<uint64_t> dataCounter(const uint8_t *data, size_t size) {
    if (securedType(data, size) != MessageType::Data)
        return std::nullopt;
    uint64_t counter = 0;
    for (size_t i = 0; i < 8; ++i)
        counter |= static_cast<uint64_t>(data[kCounterOffset + i]) << (8 * i);
    return counter;
}

}  // namespace brindle::secure

#pragma once

// The bytes of a secured session's messages. Every message begins with the
// same 34-byte header: a tag "sec" and a type letter, fields that depend on
// the type, and eight fixed bytes at offsets 26 to 33 that read as neither
// 0.0.0.1 source nor destination, so no secured message is ever taken for a
// system-link frame. Parsers are pure functions over bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brindle::secure {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 16;
constexpr size_t kSaltSize = 16;
constexpr size_t kMacSize = 16;

constexpr size_t kHeaderSize = 34;
constexpr size_t kMarkerOffset = 26;
constexpr std::array<uint8_t, 8> kMarker{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kVersion = 1;

// The hello is padded beyond the challenge so that a host never answers a
// forged source with more bytes than it was sent.
constexpr size_t kHelloSize = 80;
constexpr size_t kChallengeSize = kHeaderSize + kNonceSize + kSaltSize;
constexpr size_t kProofSize = kHeaderSize + kNonceSize + kKeySize + kMacSize;
constexpr size_t kRefusalSize = kHeaderSize + kNonceSize;
static_assert(kChallengeSize <= kHelloSize, "a challenge must not amplify");
static_assert(kRefusalSize <= kProofSize, "a refusal must not amplify");

// The largest datagram any UDP socket can send (IPv4's limit; IPv6 allows a
// little more), and so the largest sealed datagram.
constexpr size_t kMaxSealedSize = 65507;
constexpr size_t kEnvelopeOverhead = kHeaderSize + kMacSize;
constexpr size_t kMaxSealedPayload = kMaxSealedSize - kEnvelopeOverhead;

enum class MessageType : uint8_t {
    Hello = 'H',       // client to host: asks for a challenge
    Challenge = 'C',   // host to client: host nonce and the host's salt
    Initiation = 'I',  // client to host: ephemeral key and the client's proof
    Response = 'R',    // host to client: ephemeral key and the host's proof
    Refusal = 'F',     // host to client: the client's proof failed
    Data = 'D',        // either way after the join: one sealed datagram
};

using Nonce = std::array<uint8_t, kNonceSize>;
using Salt = std::array<uint8_t, kSaltSize>;
using PublicKey = std::array<uint8_t, kKeySize>;
using Mac = std::array<uint8_t, kMacSize>;

struct Hello {
    Nonce clientNonce{};
};

struct Challenge {
    Nonce clientNonce{};
    Nonce hostNonce{};
    Salt salt{};
};

// An initiation or a response.
struct Proof {
    Nonce clientNonce{};
    Nonce hostNonce{};
    PublicKey ephemeral{};
    Mac mac{};
};

struct Refusal {
    Nonce clientNonce{};
    Nonce hostNonce{};
};

// The type of a well-formed secured message: the header's tag, marker,
// version and zero bytes, and the exact size of its type (a data message:
// from kEnvelopeOverhead to kMaxSealedSize). Anything else gives nothing and
// is a plain datagram.
std::optional<MessageType> securedType(const uint8_t *data, size_t size);

// Each writer fills exactly the message's size (kHelloSize, kChallengeSize,
// kProofSize, kRefusalSize) and gives it.
size_t writeHello(const Hello &hello, uint8_t *out);
size_t writeChallenge(const Challenge &challenge, uint8_t *out);
size_t writeProof(MessageType type, const Proof &proof, uint8_t *out);
size_t writeRefusal(const Refusal &refusal, uint8_t *out);

// Each parser checks securedType first.
std::optional<Hello> parseHello(const uint8_t *data, size_t size);
std::optional<Challenge> parseChallenge(const uint8_t *data, size_t size);
std::optional<Proof> parseProof(MessageType type, const uint8_t *data, size_t size);
std::optional<Refusal> parseRefusal(const uint8_t *data, size_t size);

// A data message's header with its counter; the counter of a parsed one.
void writeDataHeader(uint64_t counter, uint8_t *out);
std::optional<uint64_t> dataCounter(const uint8_t *data, size_t size);

}  // namespace brindle::secure

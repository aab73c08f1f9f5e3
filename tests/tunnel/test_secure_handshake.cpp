// The secured join and envelope as pure functions: what must hold between a
// client and a host that share a password key, and every way an attacker's
// bytes must fail.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/capture_interface.h"
#include "tunnel/datagram_kind.h"
#include "tunnel/secure_channel.h"
#include "tunnel/secure_handshake.h"
#include "tunnel/secure_wire.h"

namespace brindle::secure {
namespace {

// Every byte is set to fill, so keyOf(7) and keyOf(8) differ in every byte. Tests use equal fills
// for a shared password key and unequal fills for a mismatch.
Key keyOf(uint8_t fill) {
    Key key;
    key.fill(fill);
    return key;
}

// Both nonces and the salt are drawn at random, so two calls give unrelated challenges; the replay
// tests depend on this.
Challenge freshChallenge() {
    Challenge challenge;
    challenge.clientNonce = randomNonce();
    challenge.hostNonce = randomNonce();
    randomBytes(challenge.salt.data(), challenge.salt.size());
    return challenge;
}

// The session keys each side ends with after a successful join.
struct Joined {
    SessionKeys client;
    SessionKeys host;
};

// Runs the whole exchange in one process. The client builds an initiation from its key and the
// challenge, the host checks it against its own key and the same challenge, and the client checks
// the host's response against its saved state. The steps must run in this order, because
// acceptResponse needs both the InitiatorState and the response that acceptInitiation produced.
// The result is nullopt if either side refuses, so callers cannot tell which side failed.
std::optional<Joined> join(const Key &clientKey, const Key &hostKey) {
    const Challenge challenge = freshChallenge();
    const InitiatorState state = createInitiation(clientKey, challenge);
    const std::optional<ResponderResult> host =
        acceptInitiation(hostKey, challenge, state.initiation);
    if (!host)
        return std::nullopt;
    const std::optional<SessionKeys> client = acceptResponse(state, host->response);
    if (!client)
        return std::nullopt;
    return Joined{*client, host->keys};
}

TEST(SecureHandshake, SamePasswordKeyJoinsWithMirroredDirectionKeys) {
    const std::optional<Joined> joined = join(keyOf(7), keyOf(7));
    ASSERT_TRUE(joined);
    // The client's send key must be the host's receive key and the reverse, while a side's two
    // keys must differ, so that a message cannot be opened by the side that sealed it.
    EXPECT_EQ(joined->client.send, joined->host.receive);
    EXPECT_EQ(joined->client.receive, joined->host.send);
    EXPECT_NE(joined->client.send, joined->client.receive);
}

TEST(SecureHandshake, EveryJoinDerivesNewKeysFromItsEphemerals) {
    const std::optional<Joined> first = join(keyOf(7), keyOf(7));
    const std::optional<Joined> second = join(keyOf(7), keyOf(7));
    ASSERT_TRUE(first && second);
    // Both joins use the same password key, so differing send keys can only come from values drawn
    // fresh in each join.
    EXPECT_NE(first->client.send, second->client.send);
}

TEST(SecureHandshake, HostRefusesAClientWithAnotherPasswordKey) {
    // The keys differ in every byte; join yields nullopt whichever side refuses.
    EXPECT_FALSE(join(keyOf(7), keyOf(8)));
}

// An attacker's variations on a genuine initiation, each of which the host
// must refuse.
struct InitiationAttack {
    const char *name;
    // Runs after the genuine initiation is built and before the host checks it, and may change the
    // issued challenge, the proof, or both.
    std::function<void(Challenge &issued, Proof &initiation)> change;
};

class InitiationAttacks : public ::testing::TestWithParam<InitiationAttack> {};

TEST_P(InitiationAttacks, HostRefusesIt) {
    Challenge issued = freshChallenge();
    Proof initiation = createInitiation(keyOf(7), issued).initiation;
    GetParam().change(issued, initiation);
    // The host uses the same key the client used, so only the change made by the table entry can
    // cause the refusal.
    EXPECT_FALSE(acceptInitiation(keyOf(7), issued, initiation));
}

// The test names come from each entry's name field, so names must be unique and valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, InitiationAttacks,
    ::testing::Values(
        // Replay: an initiation recorded for one challenge, sent against a
        // newer one with another host nonce.
        InitiationAttack{"ReplayedAgainstANewChallenge",
                         [](Challenge &issued, Proof &) { issued.hostNonce = randomNonce(); }},
        InitiationAttack{"ReplayedUnderAnotherClientNonce",
                         [](Challenge &issued, Proof &initiation) {
                             issued.clientNonce = randomNonce();
                             // The challenge and the proof are given the same new client nonce so
                             // that they agree with each other; the refusal must then come from
                             // the proof being bound to the old nonce.
                             initiation.clientNonce = issued.clientNonce;
                         }},
        InitiationAttack{"OtherSalt", [](Challenge &issued, Proof &) { issued.salt[0] ^= 1; }},
        InitiationAttack{"TamperedMac", [](Challenge &, Proof &i) { i.mac[15] ^= 0x80; }},
        InitiationAttack{"TamperedEphemeral", [](Challenge &, Proof &i) { i.ephemeral[3] ^= 1; }},
        InitiationAttack{"LowOrderEphemeral", [](Challenge &, Proof &i) { i.ephemeral.fill(0); }},
        InitiationAttack{"HostNonceNotTheIssuedOne",
                         [](Challenge &, Proof &i) { i.hostNonce[0] ^= 1; }}),
    [](const ::testing::TestParamInfo<InitiationAttack> &info) { return info.param.name; });

TEST(SecureHandshake, ClientRefusesItsOwnInitiationReflectedAsTheResponse) {
    const Challenge challenge = freshChallenge();
    const InitiatorState state = createInitiation(keyOf(7), challenge);
    // The client's own initiation is offered back as the response, so an initiation must never
    // pass as a response under the same state.
    EXPECT_FALSE(acceptResponse(state, state.initiation));
}

TEST(SecureHandshake, ClientRefusesAResponseRecordedFromAnEarlierJoin) {
    const Challenge earlier = freshChallenge();
    const InitiatorState earlierState = createInitiation(keyOf(7), earlier);
    const std::optional<ResponderResult> earlierResponse =
        acceptInitiation(keyOf(7), earlier, earlierState.initiation);
    ASSERT_TRUE(earlierResponse);

    Challenge now = freshChallenge();
    // With the salt copied, the two challenges differ only in their random nonces.
    now.salt = earlier.salt;
    const InitiatorState state = createInitiation(keyOf(7), now);
    EXPECT_FALSE(acceptResponse(state, earlierResponse->response));
    // Even with the current nonces pasted in, the proof belongs to the old
    // transcript.
    Proof pasted = earlierResponse->response;
    pasted.clientNonce = now.clientNonce;
    pasted.hostNonce = now.hostNonce;
    // The copied nonces make the proof's visible fields match the current challenge, so the
    // refusal can only come from what the proof was computed over.
    EXPECT_FALSE(acceptResponse(state, pasted));
}

// Wire formats.

std::vector<uint8_t> message(MessageType type) {
    // The buffer is sized for the largest sealed message. Each writer returns the number of bytes
    // it wrote, and the vector is then cut to that size.
    std::vector<uint8_t> bytes(kMaxSealedSize);
    size_t size = 0;
    const Challenge challenge = freshChallenge();
    // Only the client nonce is set, because these tests look at the wire layout and not at whether
    // the proof would verify.
    Proof proof;
    proof.clientNonce = challenge.clientNonce;
    switch (type) {
        case MessageType::Hello:
            size = writeHello(Hello{challenge.clientNonce}, bytes.data());
            break;
        case MessageType::Challenge:
            size = writeChallenge(challenge, bytes.data());
            break;
        case MessageType::Initiation:
        case MessageType::Response:
            size = writeProof(type, proof, bytes.data());
            break;
        case MessageType::Refusal:
            size = writeRefusal(Refusal{challenge.clientNonce, challenge.hostNonce}, bytes.data());
            break;
        case MessageType::Data:
            writeDataHeader(0x0102030405060708u, bytes.data());
            // Only the header is written. The 20 payload bytes stay zero from the vector's
            // initialisation, which gives a Data message its smallest plausible shape plus some
            // content.
            size = kEnvelopeOverhead + 20;
            break;
    }
    bytes.resize(size);
    return bytes;
}

// Lists every case the switch in message handles, so each loop below covers all message types.
const MessageType kAllTypes[] = {MessageType::Hello,      MessageType::Challenge,
                                 MessageType::Initiation, MessageType::Response,
                                 MessageType::Refusal,    MessageType::Data};

TEST(SecureWire, NoSecuredMessageEverPassesTheFrameTest) {
    for (MessageType type : kAllTypes) {
        const std::vector<uint8_t> bytes = message(type);
        ASSERT_GE(bytes.size(), BRINDLE_RELAY_MIN_FRAME);
        EXPECT_FALSE(brindle_is_relayed_frame(bytes.data(), bytes.size()))
            << static_cast<char>(type);
        EXPECT_NE(classifyDatagram(bytes.data(), bytes.size()), DatagramKind::Frame);
        // A secured message must be shorter than no frame, must never be classified as a Frame,
        // and must still be recognised as its own type.
        EXPECT_EQ(securedType(bytes.data(), bytes.size()), type);
    }
}

TEST(SecureWire, NoAnswerOfTheHostOutweighsWhatProvokedIt) {
    // Each host reply is compared with the message that prompts it: a Challenge answers a Hello,
    // and a Response or Refusal answers an Initiation.
    EXPECT_LE(message(MessageType::Challenge).size(), message(MessageType::Hello).size());
    EXPECT_LE(message(MessageType::Response).size(), message(MessageType::Initiation).size());
    EXPECT_LE(message(MessageType::Refusal).size(), message(MessageType::Initiation).size());
}

struct Malformed {
    const char *name;
    MessageType type;
    std::function<void(std::vector<uint8_t> &)> change;
};

class MalformedMessages : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedMessages, AreNoSecuredMessage) {
    std::vector<uint8_t> bytes = message(GetParam().type);
    GetParam().change(bytes);
    // Each table entry changes one byte or the length of an otherwise well-formed message, and
    // securedType must then recognise no type at all.
    EXPECT_FALSE(securedType(bytes.data(), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedMessages,
    ::testing::Values(
        Malformed{"HelloOneShort", MessageType::Hello, [](auto &b) { b.pop_back(); }},
        Malformed{"HelloOneLong", MessageType::Hello, [](auto &b) { b.push_back(0); }},
        Malformed{"HelloPaddingNotZero", MessageType::Hello, [](auto &b) { b.back() = 1; }},
        Malformed{"ChallengeTruncated", MessageType::Challenge, [](auto &b) { b.resize(40); }},
        Malformed{"ProofOneShort", MessageType::Initiation, [](auto &b) { b.pop_back(); }},
        Malformed{"RefusalOneLong", MessageType::Refusal, [](auto &b) { b.push_back(0); }},
        Malformed{"MarkerChanged", MessageType::Initiation, [](auto &b) { b[30] = 0; }},
        Malformed{"MarkerMadeFrameLike", MessageType::Data,
                  [](auto &b) { b[26] = b[27] = b[28] = 0, b[29] = 1; }},
        Malformed{"UnknownType", MessageType::Hello, [](auto &b) { b[3] = 'X'; }},
        Malformed{"OtherTag", MessageType::Challenge, [](auto &b) { b[0] = 'n'; }},
        Malformed{"OtherVersion", MessageType::Response, [](auto &b) { b[4] = 2; }},
        Malformed{"ReservedByteSet", MessageType::Challenge, [](auto &b) { b[6] = 1; }},
        Malformed{"DataReservedByteSet", MessageType::Data, [](auto &b) { b[20] = 1; }},
        Malformed{"DataShorterThanItsOverhead", MessageType::Data,
                  [](auto &b) { b.resize(kEnvelopeOverhead - 1); }},
        Malformed{"DataOverTheLargestDatagram", MessageType::Data,
                  [](auto &b) { b.resize(kMaxSealedSize + 1); }},
        Malformed{"HeaderOnly", MessageType::Refusal, [](auto &b) { b.resize(kHeaderSize - 1); }}),
    [](const ::testing::TestParamInfo<Malformed> &info) { return info.param.name; });

TEST(SecureWire, ParsersGiveBackWhatWritersWrote) {
    const Challenge challenge = freshChallenge();
    // One buffer of kProofSize bytes holds first the challenge and then the proof, so a challenge
    // must fit in kProofSize bytes.
    uint8_t bytes[kProofSize];
    ASSERT_EQ(writeChallenge(challenge, bytes), kChallengeSize);
    const std::optional<Challenge> parsed = parseChallenge(bytes, kChallengeSize);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->clientNonce, challenge.clientNonce);
    EXPECT_EQ(parsed->hostNonce, challenge.hostNonce);
    EXPECT_EQ(parsed->salt, challenge.salt);

    const Proof proof = createInitiation(keyOf(1), challenge).initiation;
    ASSERT_EQ(writeProof(MessageType::Initiation, proof, bytes), kProofSize);
    const std::optional<Proof> back = parseProof(MessageType::Initiation, bytes, kProofSize);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ephemeral, proof.ephemeral);
    EXPECT_EQ(back->mac, proof.mac);
    // An initiation is no response.
    EXPECT_FALSE(parseProof(MessageType::Response, bytes, kProofSize));
}

// The envelope.

struct ChannelPair {
    SecureChannel client;
    SecureChannel host;
};

// Each channel is built from one side's session keys of a join with equal password keys. The pair
// is returned through unique_ptr.
std::unique_ptr<ChannelPair> channels() {
    const std::optional<Joined> joined = join(keyOf(3), keyOf(3));
    return std::unique_ptr<ChannelPair>(
        new ChannelPair{SecureChannel(joined->client), SecureChannel(joined->host)});
}

std::vector<uint8_t> sealed(SecureChannel &channel, const std::vector<uint8_t> &payload) {
    const auto message = channel.seal(payload.data(), payload.size());
    // An empty vector stands for a refused seal; a sealed message is never empty because it
    // carries at least the envelope overhead.
    return message ? std::vector<uint8_t>(message->data, message->data + message->size)
                   : std::vector<uint8_t>();
}

std::optional<std::vector<uint8_t>> opened(SecureChannel &channel,
                                           const std::vector<uint8_t> &message) {
    // The output buffer is as long as the whole sealed message, which is at least as long as its
    // payload.
    std::vector<uint8_t> out(message.size());
    const std::optional<size_t> size = channel.open(message.data(), message.size(), out.data());
    if (!size)
        return std::nullopt;
    // Trimmed to the payload size that open reports, so a comparison with the original vector
    // checks length as well as content.
    out.resize(*size);
    return out;
}

TEST(SecureEnvelope, CarriesTheDatagramUnchangedBothWays) {
    auto pair = channels();
    const std::vector<uint8_t> ping{'p', 'i', 'n', 'g'};
    EXPECT_EQ(opened(pair->client, sealed(pair->host, ping)), ping);
    // The 1514 bytes are sent the other way from the ping, so both direction keys are used.
    const std::vector<uint8_t> frame(1514, 0xA5);
    EXPECT_EQ(opened(pair->host, sealed(pair->client, frame)), frame);
}

TEST(SecureEnvelope, ADirectionsKeyDoesNotOpenTheOtherDirection) {
    auto pair = channels();
    const std::vector<uint8_t> message = sealed(pair->client, {1, 2, 3, 4});
    // The client's own message reflected back to it.
    EXPECT_FALSE(opened(pair->client, message));
}

TEST(SecureEnvelope, RefusesReplaysAndTooOldCountersButTakesReordering) {
    auto pair = channels();
    std::vector<std::vector<uint8_t>> sent;
    // Each message carries the next counter, so sent[i] is the i-th sealed message.
    for (int i = 0; i < 1100; ++i)
        sent.push_back(sealed(pair->client, {static_cast<uint8_t>(i), 0, 0, 0}));
    EXPECT_TRUE(opened(pair->host, sent[5]));
    EXPECT_FALSE(opened(pair->host, sent[5])) << "replayed";
    EXPECT_TRUE(opened(pair->host, sent[3])) << "reordered within the window";
    EXPECT_TRUE(opened(pair->host, sent[1099]));
    EXPECT_FALSE(opened(pair->host, sent[3])) << "replayed after the window moved";
    // After sent[1099] has been accepted, sent[1000] (99 behind) still opens while sent[10] (1089
    // behind) does not. The window therefore reaches at least 99 counters back and fewer than
    // 1089.
    EXPECT_FALSE(opened(pair->host, sent[10])) << "older than the window";
    EXPECT_TRUE(opened(pair->host, sent[1000])) << "inside the window";
    EXPECT_FALSE(opened(pair->host, sent[1000]));
}

TEST(SecureEnvelope, ForgeriesDoNotMoveTheReplayWindow) {
    auto pair = channels();
    const std::vector<uint8_t> first = sealed(pair->client, {1, 2, 3, 4});
    std::vector<uint8_t> forged = sealed(pair->client, {5, 6, 7, 8});
    // A counter far ahead, under a tag that cannot be right.
    forged[11] = 0x7F;
    EXPECT_FALSE(opened(pair->host, forged));
    EXPECT_TRUE(opened(pair->host, first));
}

struct Tamper {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> change;
};

class TamperedEnvelopes : public ::testing::TestWithParam<Tamper> {};

TEST_P(TamperedEnvelopes, DoNotOpen) {
    auto pair = channels();
    // A 64-byte payload makes the message long enough for every fixed offset in the table, such as
    // byte 40.
    std::vector<uint8_t> message = sealed(pair->client, std::vector<uint8_t>(64, 0x33));
    GetParam().change(message);
    EXPECT_FALSE(opened(pair->host, message));
}

// Each entry changes one bit, the length, or the whole content of a genuine sealed message.
// PlainFrameInstead replaces it with zeros and a single 1 at byte 29, the same pattern
// MarkerMadeFrameLike writes into a Data header.
INSTANTIATE_TEST_SUITE_P(
    Table, TamperedEnvelopes,
    ::testing::Values(Tamper{"CounterChanged", [](auto &m) { m[4] ^= 1; }},
                      Tamper{"CiphertextBitFlipped", [](auto &m) { m[40] ^= 0x10; }},
                      Tamper{"TagBitFlipped", [](auto &m) { m.back() ^= 1; }},
                      Tamper{"TruncatedByOne", [](auto &m) { m.pop_back(); }},
                      Tamper{"TruncatedToTheHeader", [](auto &m) { m.resize(kHeaderSize); }},
                      Tamper{"ByteAppended", [](auto &m) { m.push_back(0); }},
                      Tamper{"PlainFrameInstead",
                             [](auto &m) { m.assign(m.size(), 0), m[29] = 1; }}),
    [](const ::testing::TestParamInfo<Tamper> &info) { return info.param.name; });

TEST(SecureEnvelope, SealsUpToTheLargestDatagramAndRefusesMore) {
    auto pair = channels();
    const std::vector<uint8_t> largest(kMaxSealedPayload, 0x42);
    const std::vector<uint8_t> message = sealed(pair->client, largest);
    // A payload of kMaxSealedPayload bytes seals to exactly kMaxSealedSize, so the two constants
    // differ by exactly the envelope overhead.
    EXPECT_EQ(message.size(), kMaxSealedSize);
    EXPECT_EQ(opened(pair->host, message), largest);
    const std::vector<uint8_t> tooLarge(kMaxSealedPayload + 1, 0x42);
    // Seal itself refuses the extra byte by returning an empty optional, so nothing larger than
    // kMaxSealedSize is ever produced.
    EXPECT_FALSE(pair->client.seal(tooLarge.data(), tooLarge.size()));
}

}  // namespace
}  // namespace brindle::secure

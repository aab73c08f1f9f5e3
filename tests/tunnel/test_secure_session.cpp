// Secured sessions between real Tunnels and hand-driven sockets on loopback:
// the attacks a secured host and client must shrug off, then the joins and
// outcomes a user sees.

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/fake_clock.h"
#include "support/scratch_directory.h"
#include "support/test_frames.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/password_key.h"
#include "tunnel/secure_channel.h"
#include "tunnel/secure_handshake.h"
#include "tunnel/secure_layer.h"
#include "tunnel/secure_wire.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using test::codeBytes;
using test::deliver;
using test::sendToTunnel;
using test::UdpTestSocket;

// The password behind hostKey(); clients that join by password send this text.
constexpr char kPassword[] = "a long and rather silly passphrase";

// One Argon2id run is slow on purpose; every test shares one host key.
const secure::HostKey &hostKey() {
    // A function-local static is built on first use and then shared by every test; with no
    // previous key, makeHostKey provides the salt.
    static const secure::HostKey key = *secure::makeHostKey(kPassword, std::nullopt);
    return key;
}

// Starts a secured host on an IPv6 wildcard address; port 0 leaves the choice to the system, and a
// test that restarts a host passes the old port back. The key is set before hosting starts, so the
// first datagram already meets a secured host.
std::unique_ptr<Tunnel> securedHost(const Clock *clock = nullptr, uint16_t port = 0) {
    auto host = std::make_unique<Tunnel>(clock);
    host->secureHosting(hostKey());
    EXPECT_EQ(host->startHosting(SocketAddress::wildcard(AF_INET6, port)), TunnelResult::Ok);
    return host;
}

// A test frame of size bytes; 60 is the shortest Ethernet frame without its checksum.
std::vector<uint8_t> systemLinkFrame(size_t size = 60) {
    test::FrameSpec spec;
    spec.size = size;
    return test::makeFrame(spec);
}

// A client driven by hand from a test socket, with the engine's pure
// functions: it can join, and then misbehave in ways a Tunnel never would.
class HandClient {
public:
    // Binds the test socket to ip, so tests can speak from several loopback addresses.
    explicit HandClient(const char *ip) : socket(ip) {}

    // Sends a hello carrying clientNonce, lets the host read once and waits up to 500 ms; no
    // reply, or a reply that does not parse as a challenge, gives nullopt.
    std::optional<secure::Challenge> askChallenge(Tunnel &host) {
        uint8_t hello[secure::kHelloSize];
        secure::writeHello(secure::Hello{clientNonce}, hello);
        send(host, std::vector<uint8_t>(hello, hello + sizeof hello));
        (void)deliver(host);
        const auto reply = socket.receive(500ms);
        if (!reply)
            return std::nullopt;
        return secure::parseChallenge(reply->bytes.data(), reply->bytes.size());
    }

    // The host's answer to an initiation with key; the channel when it was
    // the response and it checked out.
    std::optional<test::UdpTestSocket::Datagram> prove(Tunnel &host, const secure::Key &key) {
        // Each proof starts with a fresh challenge, so the initiation carries a cookie the host
        // issued for this socket and nonce.
        const std::optional<secure::Challenge> challenge = askChallenge(host);
        if (!challenge)
            return std::nullopt;
        // state keeps what the initiator needs to check the response; initiationBytes reads from
        // it later.
        state = secure::createInitiation(key, *challenge);
        send(host, initiationBytes());
        (void)deliver(host);
        auto reply = socket.receive(500ms);
        if (reply) {
            const auto response = secure::parseProof(secure::MessageType::Response,
                                                     reply->bytes.data(), reply->bytes.size());
            if (response) {
                if (const auto keys = secure::acceptResponse(*state, *response))
                    channel = std::make_unique<secure::SecureChannel>(*keys);
            }
        }
        // The raw reply comes back whatever its type, so a caller can see a refusal; channel is
        // set only when the reply parsed as a Response and acceptResponse returned keys.
        return reply;
    }

    // Writes the last initiation again byte for byte, which is what the replay tests send; prove
    // must have set state first.
    std::vector<uint8_t> initiationBytes() const {
        std::vector<uint8_t> bytes(secure::kProofSize);
        secure::writeProof(secure::MessageType::Initiation, state->initiation, bytes.data());
        return bytes;
    }

    // Seals payload on the client's channel, so prove must have succeeded first.
    std::vector<uint8_t> seal(const std::vector<uint8_t> &payload) {
        const auto sealed = channel->seal(payload.data(), payload.size());
        return std::vector<uint8_t>(sealed->data, sealed->data + sealed->size);
    }

    void send(Tunnel &host, const std::vector<uint8_t> &bytes) const {
        ASSERT_TRUE(sendToTunnel(socket, host, bytes));
    }

    // Fields are public so tests can reset the nonce, rebuild state or send another client's
    // bytes.
    UdpTestSocket socket;
    // Random per client; a test that copies it back makes repeated hellos look like the same join.
    secure::Nonce clientNonce = secure::randomNonce();
    std::optional<secure::InitiatorState> state;
    std::unique_ptr<secure::SecureChannel> channel;
};

secure::Key rightKey() {
    // The host's own key, as a client holding the right password would derive it.
    return hostKey().key;
}
secure::Key wrongKey() {
    // Derived with the host's salt, so only the password differs from rightKey.
    return *secure::derivePasswordKey("wrong", hostKey().salt);
}

// Attacks on a secured host.

TEST(SecuredHostAttacks, PlainHelloGetsNothingAndIsCounted) {
    auto host = securedHost();
    UdpTestSocket openClient("127.0.0.2");
    int logged = 0;
    host->setSecureEvents([&](SecureEvent event, const SocketAddress &) {
        // Counts PlainHelloIgnored events; the bool adds as 0 or 1.
        logged += event == SecureEvent::PlainHelloIgnored;
    });
    // The plain hello an open tunnel sends, aimed at a secured host.
    ASSERT_TRUE(sendToTunnel(openClient, *host, codeBytes(kHelloCode)));
    // Nothing is delivered, nothing comes back within 200 ms, no peer is added, and both the
    // counter and the event record exactly one ignored hello.
    EXPECT_EQ(deliver(*host), 0);
    EXPECT_FALSE(openClient.receive(200ms));
    EXPECT_TRUE(host->peers().empty());
    EXPECT_EQ(host->secureCounters()->plainIgnored, 1u);
    EXPECT_EQ(logged, 1);
}

TEST(SecuredHostAttacks, ShortOrPlainHelloNeverDrawsAChallenge) {
    auto host = securedHost();
    UdpTestSocket forged("127.0.0.2");
    uint8_t hello[secure::kHelloSize];
    secure::writeHello(secure::Hello{secure::randomNonce()}, hello);
    // Cut short, the answer would outweigh the question.
    ASSERT_TRUE(
        sendToTunnel(forged, *host, std::vector<uint8_t>(hello, hello + secure::kChallengeSize)));
    (void)deliver(*host);
    // Only kChallengeSize bytes of the hello went out, and nothing comes back within 200 ms.
    EXPECT_FALSE(forged.receive(200ms));
}

TEST(SecuredHostAttacks, WrongPasswordIsRefusedCountedAndAddsNoPeer) {
    auto host = securedHost();
    HandClient guesser("127.0.0.2");
    // A wrong key still gets an answer, but of type Refusal, and no channel.
    const auto reply = guesser.prove(*host, wrongKey());
    ASSERT_TRUE(reply);
    EXPECT_EQ(secure::securedType(reply->bytes.data(), reply->bytes.size()),
              secure::MessageType::Refusal);
    EXPECT_FALSE(guesser.channel);
    EXPECT_TRUE(host->peers().empty());
    // Exactly one failed proof is counted for the one guess.
    EXPECT_EQ(host->secureCounters()->failedProofs, 1u);
}

TEST(SecuredHostAttacks, GuesserIsIgnoredAfterItsFailedProofsButOthersAreNot) {
    auto host = securedHost();
    // Each guess uses a fresh HandClient, so a new port and a new nonce; the limiter still counts
    // them against one address.
    for (int i = 0; i < secure::ProofLimiter::kMaxFailures; ++i) {
        HandClient guesser("127.0.0.2");
        ASSERT_TRUE(guesser.prove(*host, wrongKey())) << i;
    }
    HandClient again("127.0.0.2");
    // Past the limit the host does not even answer a hello from that address and counts one
    // throttled request, while another address is still served.
    EXPECT_FALSE(again.askChallenge(*host));
    EXPECT_EQ(host->secureCounters()->throttled, 1u);
    HandClient other("127.0.0.3");
    EXPECT_TRUE(other.askChallenge(*host));
}

TEST(SecuredHostAttacks, InitiationReplayedFromAnotherAddressOrAgainAddsNothing) {
    auto host = securedHost();
    HandClient member("127.0.0.2");
    ASSERT_TRUE(member.prove(*host, rightKey()));
    ASSERT_TRUE(member.channel);
    ASSERT_EQ(host->peers().size(), 1u);

    // The member's initiation sent from another address: its cookie was issued for the member's
    // source, so the host gives no answer and adds no peer.
    HandClient replayer("127.0.0.3");
    replayer.send(*host, member.initiationBytes());
    (void)deliver(*host);
    EXPECT_FALSE(replayer.socket.receive(200ms));
    EXPECT_EQ(host->peers().size(), 1u);
}

TEST(SecuredHostAttacks, RecordedInitiationReplayedAfterItsSessionMovedOnReplacesNothing) {
    auto host = securedHost();
    HandClient first("127.0.0.2");
    ASSERT_TRUE(first.prove(*host, rightKey()));
    ASSERT_TRUE(first.channel);
    // The member restarts on another port; its first join's answer is gone.
    HandClient second("127.0.0.2");
    ASSERT_TRUE(second.prove(*host, rightKey()));
    ASSERT_TRUE(second.channel);
    ASSERT_EQ(host->peers().size(), 1u);
    // The port of the second join, which the replay below must leave in place.
    const uint16_t port = host->peers().front().address().port();

    // The first join's initiation, replayed from its own address and port
    // while its cookie still holds.
    first.send(*host, first.initiationBytes());
    (void)deliver(*host);
    // The replayed initiation gets no answer, and the single peer keeps the second join's port; an
    // answer here would let a recording move the session back to the old port.
    EXPECT_FALSE(first.socket.receive(200ms));
    ASSERT_EQ(host->peers().size(), 1u);
    EXPECT_EQ(host->peers().front().address().port(), port);
}

TEST(SecuredHostAttacks, HelloFloodKeepsNoStateAndAnswersEachAlike) {
    auto host = securedHost();
    HandClient flooder("127.0.0.2");
    const secure::Nonce clientNonce = flooder.clientNonce;
    std::optional<secure::Nonce> cookie;
    // Fifty hellos from one socket; resetting clientNonce before each keeps them the same join,
    // and each must be answered with the same host nonce as the one before.
    for (int i = 0; i < 50; ++i) {
        flooder.clientNonce = clientNonce;
        const std::optional<secure::Challenge> challenge = flooder.askChallenge(*host);
        ASSERT_TRUE(challenge) << i;
        if (cookie) {
            EXPECT_EQ(challenge->hostNonce, *cookie) << i;
        }
        cookie = challenge->hostNonce;
    }
    // A real client's challenge, then a flood from many ports, then its
    // initiation: nothing the flood did stands in its way.
    HandClient member("127.0.0.3");
    const std::optional<secure::Challenge> challenge = member.askChallenge(*host);
    ASSERT_TRUE(challenge);
    for (int i = 0; i < 600; ++i) {
        UdpTestSocket port("127.0.0.4");
        uint8_t hello[secure::kHelloSize];
        secure::writeHello(secure::Hello{secure::randomNonce()}, hello);
        ASSERT_TRUE(sendToTunnel(port, *host, std::vector<uint8_t>(hello, hello + sizeof hello)));
        if (i % 50 == 49)
            (void)deliver(*host);
    }
    while (deliver(*host, 50ms) >= 0) {
    }
    // The initiation answers the challenge fetched before the flood and is still accepted, with a
    // Response and one peer.
    member.state = secure::createInitiation(rightKey(), *challenge);
    member.send(*host, member.initiationBytes());
    (void)deliver(*host);
    const auto reply = member.socket.receive(500ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(secure::securedType(reply->bytes.data(), reply->bytes.size()),
              secure::MessageType::Response);
    EXPECT_EQ(host->peers().size(), 1u);
}

TEST(SecuredHostAttacks, SealedFramesAreInjectedOnceAndForgeriesDropped) {
    auto host = securedHost();
    HandClient member("127.0.0.2");
    ASSERT_TRUE(member.prove(*host, rightKey()));
    ASSERT_TRUE(member.channel);

    // Two sealed frames in order; sending the second first checks that a frame arriving out of
    // order is still taken.
    const std::vector<uint8_t> first = member.seal(systemLinkFrame());
    const std::vector<uint8_t> second = member.seal(systemLinkFrame());
    // Reordered: the second before the first; both are taken.
    member.send(*host, second);
    EXPECT_EQ(deliver(*host), 1);
    member.send(*host, first);
    EXPECT_EQ(deliver(*host), 1);
    // Both frames count as one console on the member's peer.
    ASSERT_EQ(host->peers().front().consoles().size(), 1u);

    struct Attack {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> tampered = member.seal(systemLinkFrame());
    // One bit flipped in byte 50 of the sealed datagram.
    tampered[50] ^= 1;
    std::vector<uint8_t> truncated = member.seal(systemLinkFrame());
    // One byte cut from the end of the sealed datagram.
    truncated.resize(truncated.size() - 1);
    // Each must deliver nothing: the replayed first frame, the tampered and truncated ones, and a
    // plain frame from a member.
    const Attack attacks[] = {{"replayed", first},
                              {"tampered", tampered},
                              {"truncated", truncated},
                              {"plain frame from the member", systemLinkFrame()}};
    for (const Attack &attack : attacks) {
        member.send(*host, attack.bytes);
        EXPECT_EQ(deliver(*host), 0) << attack.name;
    }
    // Three of the four are sealed and fail authentication; the plain frame is counted as ignored
    // instead, giving 3 and 1.
    EXPECT_EQ(host->secureCounters()->authenticationFailures, 3u);
    EXPECT_EQ(host->secureCounters()->plainIgnored, 1u);
}

TEST(SecuredHostAttacks, MembersSealedFrameFromAForgedSourceIsDropped) {
    auto host = securedHost();
    HandClient member("127.0.0.2");
    ASSERT_TRUE(member.prove(*host, rightKey()));
    HandClient other("127.0.0.3");
    ASSERT_TRUE(other.prove(*host, rightKey()));
    ASSERT_EQ(host->peers().size(), 2u);
    // Sealed for the member's session, arriving from the other address.
    other.send(*host, member.seal(systemLinkFrame()));
    // Nothing is injected and one authentication failure is counted.
    EXPECT_EQ(deliver(*host), 0);
    EXPECT_EQ(host->secureCounters()->authenticationFailures, 1u);
}

// The sealed layer opens the largest payload; the injection rule then keeps
// it off the LAN, as no Ethernet device takes it.
TEST(SecuredHostAttacks, FrameAtTheSizeLimitIsOpenedThenRefusedAsLargerThanTheMtu) {
    auto host = securedHost();
    HandClient member("127.0.0.2");
    ASSERT_TRUE(member.prove(*host, rightKey()));
    // A frame of kMaxSealedPayload bytes opens without an authentication failure but is refused as
    // too large; 1514 bytes, a 1500-byte payload plus the 14-byte Ethernet header, is delivered.
    member.send(*host, member.seal(systemLinkFrame(secure::kMaxSealedPayload)));
    EXPECT_EQ(deliver(*host), 0);
    EXPECT_EQ(host->secureCounters()->authenticationFailures, 0u);
    EXPECT_EQ(host->injectRefusals().byReason[BRINDLE_REFUSE_TOO_LARGE], 1u);
    member.send(*host, member.seal(systemLinkFrame(1514)));
    EXPECT_EQ(deliver(*host), 1);
}

// Two Tunnels.

// A ping from the host, the client's "ackn" and the host's measurement:
// both directions open each other's sealed datagrams.
bool pingsGoRound(Tunnel &host, Tunnel &client) {
    // The host pings, the client reads and answers, and the host reads the answer and records the
    // latency; a negative deliver result on either side counts as failure, and a latency of 0 or
    // more shows a measurement was taken.
    host.pingPeers();
    if (deliver(client) < 0 || deliver(host) < 0)
        return false;
    return host.peers().size() == 1 && host.peers().front().latencyMs() >= 0;
}

struct Pair {
    std::unique_ptr<Tunnel> host;
    std::unique_ptr<Tunnel> client;
};

// Lets both sides read until the client is active or has a status, or a
// bound number of rounds has passed.
void exchange(Tunnel &host, Tunnel &client, int rounds = 40) {
    // Each round lets both sides read without waiting and stops once the client is active or has a
    // status; the 5 ms sleep gives loopback datagrams time to arrive.
    for (int i = 0; i < rounds; ++i) {
        host.receive(0);
        client.receive(0);
        if (client.isActive() || client.secureStatus() != SecureStatus::None)
            return;
        std::this_thread::sleep_for(5ms);
    }
}

std::unique_ptr<Tunnel> securedClient(Tunnel &host, ClientSecurity security,
                                      const Clock *clock = nullptr) {
    auto client = std::make_unique<Tunnel>(clock);
    // Security is set before connectToHost so the join uses it from its first datagram; exchange
    // then runs it to an outcome or the round limit.
    client->secureJoining(std::move(security));
    EXPECT_EQ(client->connectToHost("127.0.0.1", host.localPort()), TunnelResult::Ok);
    exchange(host, *client);
    return client;
}

// A ClientSecurity with only a password set.
ClientSecurity withPassword(const std::string &password) {
    ClientSecurity security;
    security.password = password;
    return security;
}

TEST(SecuredJoin, ClientWithThePasswordJoinsAndBothSidesSeal) {
    auto host = securedHost();
    auto client = securedClient(*host, withPassword(kPassword));
    ASSERT_TRUE(client->isActive());
    ASSERT_EQ(host->peers().size(), 1u);
    // Both peers report secured, and pings must go both ways through the sealed channel.
    EXPECT_TRUE(host->peers().front().secured());
    EXPECT_TRUE(client->peers().front().secured());
    EXPECT_TRUE(pingsGoRound(*host, *client));
}

TEST(SecuredJoin, WrongPasswordEndsWithItsStatus) {
    auto host = securedHost();
    auto client = securedClient(*host, withPassword("not it"));
    // A wrong password ends the join with WrongPassword, and the host adds no peer.
    EXPECT_EQ(client->secureStatus(), SecureStatus::WrongPassword);
    EXPECT_FALSE(client->isActive());
    EXPECT_TRUE(host->peers().empty());
}

TEST(SecuredJoin, NoPasswordAsksForOneAndJoinsOnceGivenAndRemembers) {
    test::ScratchDirectory dir;
    auto host = securedHost();
    ClientSecurity security;
    security.rememberedKeysFile = dir.path() + "/remembered";
    security.target = "127.0.0.1:" + std::to_string(host->localPort());
    auto client = securedClient(*host, security);
    // With no key stored for this target the join stops at PasswordNeeded.
    ASSERT_EQ(client->secureStatus(), SecureStatus::PasswordNeeded);
    // The password is given with true and the join resumes; the second run below gets no password,
    // so its join shows the key was kept.
    client->providePassword(kPassword, true);
    exchange(*host, *client);
    ASSERT_TRUE(client->isActive());

    // The next run knows the key without being told the password.
    const uint16_t port = host->localPort();
    // The first host is destroyed to free its port, and a new one starts on the same port so the
    // target string still matches.
    host.reset();
    auto host2 = securedHost(nullptr, port);
    auto again = securedClient(*host2, security);
    EXPECT_TRUE(again->isActive());
}

TEST(SecuredJoin, ClientGivenAPasswordRefusesAnOpenHostAndTellsItDone) {
    auto host = test::startLoopbackHost();
    auto client = securedClient(*host, withPassword(kPassword));
    // A host that answers as an open host ends a password client's join with HostNotSecured; three
    // more rounds give the host time to act on what the client sent, and it still has no peer.
    EXPECT_EQ(client->secureStatus(), SecureStatus::HostNotSecured);
    EXPECT_FALSE(client->isActive());
    exchange(*host, *client, 3);
    EXPECT_TRUE(host->peers().empty());
}

TEST(SecuredJoin, ClientWithoutPasswordJoinsAnOpenHostAsAnOpenClient) {
    auto host = test::startLoopbackHost();
    // Without a password the client joins an open host unsecured.
    auto client = securedClient(*host, ClientSecurity{});
    EXPECT_TRUE(client->isActive());
    EXPECT_FALSE(client->peers().front().secured());
    EXPECT_EQ(host->peers().size(), 1u);
}

TEST(SecuredJoin, OpenClientNeverJoinsASecuredHost) {
    auto host = securedHost();
    auto client = std::make_unique<Tunnel>();
    // A Tunnel with no secureJoining speaks plain, which a secured host ignores, so it never
    // becomes active.
    ASSERT_EQ(client->connectToHost("127.0.0.1", host->localPort()), TunnelResult::Ok);
    exchange(*host, *client);
    EXPECT_FALSE(client->isActive());
    EXPECT_TRUE(host->peers().empty());
}

TEST(SecuredJoin, InitiationWithAStaleCookieGetsAFreshOneAndTheClientAnswersIt) {
    // Only the host's clock is faked; advancing it ages the cookie while the client's time runs
    // on.
    test::FakeClock hostClock;
    auto host = securedHost(&hostClock);
    auto client = std::make_unique<Tunnel>();
    client->secureJoining(withPassword(kPassword));
    ASSERT_EQ(client->connectToHost("127.0.0.1", host->localPort()), TunnelResult::Ok);
    // The challenge goes out; the initiation reaches the host only after the
    // cookie in it has gone stale.
    ASSERT_GE(deliver(*host), 0);
    // A cookie lives at most two buckets, so moving two kBucket ahead makes the one in flight
    // stale however early in its bucket it was issued.
    hostClock.advance(2 * secure::JoinCookies::kBucket);
    // 200 rounds leave room for the fresh challenge and the second initiation.
    exchange(*host, *client, 200);
    EXPECT_TRUE(client->isActive());
    EXPECT_EQ(host->peers().size(), 1u);
}

TEST(SecuredJoin, ClientHoldingAKeyIgnoresAPlainWelcomeAndReportsTheDowngrade) {
    test::ScratchDirectory dir;
    // A bare socket stands in for the host and answers with plain welcomes.
    UdpTestSocket impostor("127.0.0.1");
    ClientSecurity security;
    security.rememberedKeysFile = dir.path() + "/remembered";
    security.target = "127.0.0.1:" + std::to_string(impostor.port());
    // A key is stored for this target up front, so the client holds one and must join secured.
    ASSERT_TRUE(secure::rememberKey(security.rememberedKeysFile, security.target, hostKey().salt,
                                    hostKey().key));
    auto client = std::make_unique<Tunnel>();
    client->secureJoining(security);
    ASSERT_EQ(client->connectToHost("127.0.0.1", impostor.port()), TunnelResult::Ok);
    client->sendJoinAnnouncement(nullptr);
    // What the client sent: secured hellos only, never the plain one.
    int plainHellos = 0;
    int heard = 0;
    // Reads until 100 ms of silence, counting plain hellos and answering every datagram with a
    // plain welcome to the port it came from.
    while (const auto datagram = impostor.receive(100ms)) {
        ++heard;
        plainHellos += datagram->bytes == codeBytes(kHelloCode);
        ASSERT_TRUE(impostor.sendTo(codeBytes(kWelcomeCode), "127.0.0.1", datagram->sourcePort()));
    }
    EXPECT_GT(heard, 0);
    EXPECT_EQ(plainHellos, 0);
    // The client reads the welcomes; none makes it active or gives it a status, and they show up
    // in plainIgnored.
    for (int i = 0; i < 5; ++i)
        (void)deliver(*client, 50ms);
    EXPECT_FALSE(client->isActive());
    EXPECT_EQ(client->secureStatus(), SecureStatus::None) << "no forged welcome ends the join";
    EXPECT_GT(client->secureCounters()->plainIgnored, 0u);
    // The run loop's time-out.
    client->refuseDowngrade();
    // refuseDowngrade turns the unanswered join into HostNowOpen.
    EXPECT_EQ(client->secureStatus(), SecureStatus::HostNowOpen);
}

TEST(SecuredJoin, KeyKeptBySaltAloneJoinsAndIsBoundToItsTarget) {
    test::ScratchDirectory dir;
    auto host = securedHost();
    ClientSecurity security;
    security.rememberedKeysFile = dir.path() + "/remembered";
    security.target = "127.0.0.1:" + std::to_string(host->localPort());
    {
        // Each hex buffer holds two characters per byte plus the terminating NUL that
        // sodium_bin2hex writes.
        char salt[2 * secure::kSaltSize + 1];
        char key[2 * secure::kKeySize + 1];
        sodium_bin2hex(salt, sizeof salt, hostKey().salt.data(), hostKey().salt.size());
        sodium_bin2hex(key, sizeof key, hostKey().key.data(), hostKey().key.size());
        // One line of salt and key with no target, as an older remembered file holds.
        std::ofstream(security.rememberedKeysFile) << salt << ' ' << key << '\n';
    }
    auto client = securedClient(*host, security);
    ASSERT_TRUE(client->isActive());
    // After the join the key is found by target and no longer by salt alone: the line was bound.
    const auto bound = secure::findKeyForTarget(security.rememberedKeysFile, security.target);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->key, hostKey().key);
    EXPECT_FALSE(secure::findUnboundKey(security.rememberedKeysFile, hostKey().salt));
}

TEST(SecuredJoin, ClientRejoinsAHostThatRestartedOnItsPort) {
    test::FakeClock clock;
    auto host = securedHost();
    const uint16_t port = host->localPort();
    auto client = securedClient(*host, withPassword(kPassword), &clock);
    ASSERT_TRUE(client->isActive());

    // A crash: the host goes without a word, and comes back on its port.
    host->removePeer(0);
    host.reset();
    host = securedHost(nullptr, port);
    // The client's clock jumps to the silence after which it rejoins, and its next receive acts on
    // that.
    clock.advance(kSecuredSilenceBeforeRejoin);
    client->receive(0);
    // The host reads until the client's rejoin has added a peer, for at most 40 rounds.
    for (int i = 0; i < 40 && host->peers().empty(); ++i) {
        host->receive(0);
        std::this_thread::sleep_for(5ms);
    }
    // Ten more rounds on both sides let the join finish.
    for (int i = 0; i < 10; ++i) {
        host->receive(0);
        client->receive(0);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(client->isActive());
    // The rejoin leaves no status, and pings show the sealed channel works both ways again.
    EXPECT_EQ(client->secureStatus(), SecureStatus::None);
    EXPECT_TRUE(pingsGoRound(*host, *client));
}

TEST(SecuredJoin, ClientEndsWithItsStatusWhenTheHostStaysGone) {
    test::FakeClock clock;
    auto host = securedHost();
    auto client = securedClient(*host, withPassword(kPassword), &clock);
    ASSERT_TRUE(client->isActive());
    host->removePeer(0);
    host.reset();
    clock.advance(kSecuredSilenceBeforeRejoin);
    client->receive(0);
    EXPECT_TRUE(client->isActive()) << "still under the old session while it rejoins";
    // Total silence now equals kSecuredSilenceBeforeEnd, so the next receive ends the join with
    // HostLost.
    clock.advance(kSecuredSilenceBeforeEnd - kSecuredSilenceBeforeRejoin);
    client->receive(0);
    EXPECT_FALSE(client->isActive());
    EXPECT_EQ(client->secureStatus(), SecureStatus::HostLost);
}

TEST(SecuredJoin, RestartedClientReplacesItsOldSessionOnTheHost) {
    auto host = securedHost();
    auto first = securedClient(*host, withPassword(kPassword));
    ASSERT_TRUE(first->isActive());
    // The port of the first client's session, which the second must replace.
    const uint16_t firstPort = host->peers().front().address().port();
    // Gone without a word, back from another port.
    first->removePeer(0);
    first.reset();
    // A new Tunnel binds another local port; the host ends with one peer at that port, not two.
    auto second = securedClient(*host, withPassword(kPassword));
    ASSERT_TRUE(second->isActive());
    ASSERT_EQ(host->peers().size(), 1u);
    EXPECT_NE(host->peers().front().address().port(), firstPort);
    EXPECT_TRUE(pingsGoRound(*host, *second));
}

}  // namespace
}  // namespace brindle

// Who becomes and stays a peer of a host when anyone can forge a hello from
// any address: unproven peers are bounded and give way oldest first, proven
// ones are never displaced, a newcomer is asked for proof at once, and the
// optional client maximum holds.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/admission_pool.h"
#include "tunnel/control_codes.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using test::codeBytes;
using test::UdpTestSocket;

// 127.1.0.0 and up: forged sources nobody listens on.
SocketAddress forged(uint32_t n, uint16_t port = 4000) {
    in_addr ip{};
    ip.s_addr = htonl((127u << 24) | (1u << 16) | n);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, text, sizeof text);
    return SocketAddress::fromNumeric(text, port).mappedToIpv6();
}

void send(Tunnel &tunnel, const ControlCode &code, const SocketAddress &from) {
    tunnel.processDatagram(code.data(), code.size(), from);
}

class AdmissionTest : public ::testing::Test {
protected:
    void SetUp() override { host_ = test::startLoopbackHost(&clock_); }

    // A peer from address that answers the ping its welcome came with.
    void joinProven(const SocketAddress &address) {
        send(*host_, kHelloCode, address);
        send(*host_, kAcknowledgeCode, address);
    }

    test::FakeClock clock_;
    std::unique_ptr<Tunnel> host_;
};

TEST_F(AdmissionTest, WelcomeIsFollowedByAPingAndTheAnswerProvesThePeer) {
    UdpTestSocket client("127.0.0.2");
    ASSERT_TRUE(test::sendToTunnel(client, *host_, codeBytes(kHelloCode)));
    ASSERT_GE(test::deliver(*host_), 0);
    const auto welcome = client.receive();
    const auto ping = client.receive();
    ASSERT_TRUE(welcome && ping);
    EXPECT_EQ(welcome->bytes, codeBytes(kWelcomeCode));
    EXPECT_EQ(ping->bytes, codeBytes(kPingCode));
    ASSERT_EQ(host_->peers().size(), 1u);
    EXPECT_FALSE(host_->peers()[0].proven());
    EXPECT_EQ(host_->unprovenPeers(), 1u);

    ASSERT_TRUE(test::sendToTunnel(client, *host_, codeBytes(kAcknowledgeCode)));
    ASSERT_GE(test::deliver(*host_), 0);
    EXPECT_TRUE(host_->peers()[0].proven());
    EXPECT_EQ(host_->unprovenPeers(), 0u);
    // Latency comes from the periodic pings, as it always did; the client,
    // which timed this ping too, still gets its "cool", and nothing else.
    EXPECT_EQ(host_->peers()[0].latencyMs(), -1);
    const auto welcomeCool = client.drain(std::chrono::milliseconds(20));
    ASSERT_EQ(welcomeCool.size(), 1u);
    EXPECT_EQ(welcomeCool[0].bytes, codeBytes(kCoolCode));
    host_->pingPeers();
    clock_.advance(std::chrono::milliseconds(30));
    ASSERT_TRUE(client.receive());
    ASSERT_TRUE(test::sendToTunnel(client, *host_, codeBytes(kAcknowledgeCode)));
    ASSERT_GE(test::deliver(*host_), 0);
    EXPECT_EQ(host_->peers()[0].latencyMs(), 30);
    const auto cool = client.receive();
    ASSERT_TRUE(cool);
    EXPECT_EQ(cool->bytes, codeBytes(kCoolCode));
}

TEST_F(AdmissionTest, ForgedHelloFloodEvictsOnlyTheOldestUnprovenPeers) {
    joinProven(forged(0));
    const uint32_t flood = kUnprovenPeerLimit + 500;
    for (uint32_t n = 1; n <= flood; ++n)
        send(*host_, kHelloCode, forged(n));

    // Two batches made room: the oldest 2 * kUnprovenEvictionBatch went.
    const size_t evicted = 2 * kUnprovenEvictionBatch;
    ASSERT_GE(evicted, 500u);
    const std::vector<Peer> &peers = host_->peers();
    ASSERT_EQ(peers.size(), 1 + flood - evicted);
    EXPECT_EQ(host_->unprovenPeers(), flood - evicted);
    EXPECT_LE(host_->unprovenPeers(), kUnprovenPeerLimit);
    EXPECT_EQ(host_->drops().unprovenEvicted, evicted);
    EXPECT_EQ(host_->findPeer(forged(0)), 0);
    EXPECT_TRUE(peers[0].proven());
    // The newest forgeries stay, in order of arrival.
    EXPECT_EQ(host_->findPeer(forged(evicted)), -1);
    for (size_t i = 1; i < peers.size(); ++i)
        EXPECT_EQ(host_->findPeer(peers[i].address()), static_cast<int>(i));
    EXPECT_EQ(host_->findPeer(forged(evicted + 1)), 1);
    EXPECT_EQ(host_->findPeer(forged(flood)), static_cast<int>(peers.size() - 1));
}

TEST_F(AdmissionTest, ClientThatAnswersDuringAFloodIsNeverDisplaced) {
    send(*host_, kHelloCode, forged(0));
    for (uint32_t n = 1; n < kUnprovenPeerLimit / 2; ++n)
        send(*host_, kHelloCode, forged(n));
    send(*host_, kAcknowledgeCode, forged(0));
    for (uint32_t n = kUnprovenPeerLimit / 2; n < 4 * kUnprovenPeerLimit; ++n)
        send(*host_, kHelloCode, forged(n));
    const int index = host_->findPeer(forged(0));
    ASSERT_GE(index, 0);
    EXPECT_TRUE(host_->peers()[static_cast<size_t>(index)].proven());
}

TEST_F(AdmissionTest, PeerIndexFollowsEveryWayOfLeaving) {
    for (uint32_t n = 0; n < 6; ++n)
        joinProven(forged(n));
    send(*host_, kDoneCode, forged(1));  // "done"
    host_->removePeer(2);                // a kick: forged(3) sat at 2
    ASSERT_EQ(host_->peers().size(), 4u);
    const uint32_t left[] = {0, 2, 4, 5};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(host_->findPeer(forged(left[i], 9999)), static_cast<int>(i)) << left[i];
    EXPECT_EQ(host_->findPeer(forged(1)), -1);
    EXPECT_EQ(host_->findPeer(forged(3)), -1);

    // forged(2) and forged(5) stop answering; the others keep answering.
    for (int second = 0; second < 6; ++second) {
        host_->pingPeers();
        send(*host_, kAcknowledgeCode, forged(0));
        send(*host_, kAcknowledgeCode, forged(4));
    }
    ASSERT_EQ(host_->peers().size(), 2u);
    EXPECT_EQ(host_->findPeer(forged(0)), 0);
    EXPECT_EQ(host_->findPeer(forged(4)), 1);
    EXPECT_EQ(host_->findPeer(forged(2)), -1);
    EXPECT_EQ(host_->findPeer(forged(5)), -1);
    // A new hello from a removed address is a newcomer again.
    send(*host_, kHelloCode, forged(5));
    EXPECT_EQ(host_->findPeer(forged(5)), 2);
}

TEST_F(AdmissionTest, MaxClientsTurnsNewcomersAwayOnceThatManyAreProven) {
    host_->setMaxClients(2);
    joinProven(forged(0));
    send(*host_, kHelloCode, forged(1));
    // Unproven forged(1) gives way to forged(2) at the maximum.
    send(*host_, kHelloCode, forged(2));
    EXPECT_EQ(host_->findPeer(forged(1)), -1);
    EXPECT_EQ(host_->drops().unprovenEvicted, 1u);
    send(*host_, kAcknowledgeCode, forged(2));
    send(*host_, kHelloCode, forged(3));
    EXPECT_EQ(host_->findPeer(forged(3)), -1);
    EXPECT_EQ(host_->peers().size(), 2u);
    EXPECT_EQ(host_->drops().clientLimit, 1u);
    // A place that frees up is taken again.
    send(*host_, kDoneCode, forged(0));
    send(*host_, kHelloCode, forged(3));
    EXPECT_EQ(host_->findPeer(forged(3)), 1);
}

TEST_F(AdmissionTest, NoMaximumByDefault) {
    EXPECT_EQ(host_->maxClients(), 0u);
    for (uint32_t n = 0; n < 2 * kUnprovenPeerLimit; ++n)
        joinProven(forged(n));
    EXPECT_EQ(host_->peers().size(), 2 * kUnprovenPeerLimit);
    EXPECT_EQ(host_->drops().unprovenEvicted, 0u);
}

}  // namespace
}  // namespace brindle

/*
 * Drives a host Tunnel on a FakeClock through ping rounds to check how it measures peer latency,
 * removes silent or too-slow peers, and holds back replies to even out latencies. Clients are
 * UdpTestSockets that join the host and answer a ping by sending the acknowledge code; the harness
 * helper settle then collects what each client received. pingPeers sends pings and counts missed
 * answers. An acknowledge sets the latency and draws a reply, and with balancing on that reply
 * waits in the peer's delay queue until flushDelayQueues releases it. The last test uses a real
 * client Tunnel to see that delay from the client's side.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using test::codeBytes;
using test::deliver;
using test::joinHost;
using test::sendToTunnel;
using test::settle;
using test::UdpTestSocket;

// Turns the received datagrams into strings so replies can be compared with literals such as
// "ping" and "cool".
std::vector<std::string> texts(const std::vector<std::vector<uint8_t>> &datagrams) {
    std::vector<std::string> result;
    for (const auto &bytes : datagrams)
        result.emplace_back(bytes.begin(), bytes.end());
    return result;
}

using Texts = std::vector<std::string>;

// A host on the fake clock with up to four clients at 127.0.0.2 to .5.
class PingWorld : public ::testing::Test {
protected:
    void SetUp() override { host_ = test::startLoopbackHost(&clock_); }

    // Joins the first count clients in order, so the host's peer i is client i.
    void join(size_t count) {
        for (size_t i = 0; i < count; ++i)
            ASSERT_TRUE(joinHost(*host_, clients_[i]));
    }

    // Client i answers the ping it got; the host reads the answer now.
    void answer(size_t i) {
        // deliver reads the answer at once, so the measured latency is the clock time that passed
        // since the ping.
        ASSERT_TRUE(sendToTunnel(clients_[i], *host_, codeBytes(kAcknowledgeCode)));
        ASSERT_GE(deliver(*host_), 0);
    }

    // One ping round for a single client measured at latency.
    Texts measureOnly(std::chrono::milliseconds latency) {
        // Ping, wait, then answer, so the host measures exactly latency, truncated to whole
        // milliseconds.
        host_->pingPeers();
        clock_.advance(latency);
        answer(0);
        return texts(settle(*host_, clients_[0]));
    }

    // Everything that reached client i so far, collected through a probe.
    Texts seenBy(size_t i) { return texts(settle(*host_, clients_[i])); }

    test::FakeClock clock_;
    std::unique_ptr<Tunnel> host_;
    UdpTestSocket clients_[4] = {UdpTestSocket("127.0.0.2"), UdpTestSocket("127.0.0.3"),
                                 UdpTestSocket("127.0.0.4"), UdpTestSocket("127.0.0.5")};
};

// Only client 1 answers, so peer 0's missed count rises by one per call while it still gets each
// ping. The sixth call removes peer 0 without pinging it, which leaves client 1 as the only peer.
TEST_F(PingWorld, SilentPeerIsRemovedBySixthPingWithNothingSent) {
    join(2);
    for (int call = 1; call <= 5; ++call) {
        host_->pingPeers();
        answer(1);
        ASSERT_EQ(host_->peers().size(), 2u);
        EXPECT_EQ(host_->peers()[0].missedPings(), call);
    }
    EXPECT_EQ(seenBy(0), Texts(5, "ping"));
    host_->pingPeers();
    ASSERT_EQ(host_->peers().size(), 1u);
    EXPECT_EQ(host_->peers()[0].address().port(), clients_[1].port());
    EXPECT_TRUE(seenBy(0).empty());
}

// Five unanswered pings followed by an answer reset the count to 0, so five more pings leave the
// peer in place; a sixth would remove it.
TEST_F(PingWorld, AnAnswerRestartsTheMissedCount) {
    join(1);
    for (int call = 0; call < 5; ++call)
        host_->pingPeers();
    answer(0);
    EXPECT_EQ(host_->peers()[0].missedPings(), 0);
    for (int call = 0; call < 5; ++call)
        host_->pingPeers();
    EXPECT_EQ(host_->peers().size(), 1u);
}

// After stop the host has no peers, and a later pingPeers does nothing.
TEST_F(PingWorld, PingWithoutSocketDoesNothing) {
    join(1);
    host_->stop();
    host_->pingPeers();
    EXPECT_TRUE(host_->peers().empty());
}

// A wait of 37.6 ms is reported as 37, because the fraction is truncated. pingTime is the moment
// of the ping and replyTime the moment of the answer.
TEST_F(PingWorld, AcknowledgeMeasuresAndIsAnsweredCool) {
    join(1);
    host_->pingPeers();
    const TimePoint pinged = clock_.now();
    clock_.advance(37ms + 600us);
    answer(0);
    const Peer &peer = host_->peers()[0];
    EXPECT_EQ(peer.latencyMs(), 37);
    ASSERT_TRUE(peer.pingTime().has_value());
    ASSERT_TRUE(peer.replyTime().has_value());
    EXPECT_EQ(*peer.pingTime(), pinged);
    EXPECT_EQ(*peer.replyTime(), clock_.now());
    EXPECT_EQ(seenBy(0), (Texts{"ping", "cool"}));
}

// With a maximum of 100, each 150 ms answer raises overMaxCount and still draws "cool". The 21st
// draws "MxPg" instead and removes the peer.
TEST_F(PingWorld, KickAtExactlyThe21stMeasurementAboveMaximum) {
    host_->setMaxPing(100);
    join(1);
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(measureOnly(150ms), (Texts{"ping", "cool"})) << i;
        ASSERT_EQ(host_->peers().size(), 1u);
        EXPECT_EQ(host_->peers()[0].overMaxCount(), i);
    }
    EXPECT_EQ(measureOnly(150ms), (Texts{"ping", "MxPg"}));
    EXPECT_TRUE(host_->peers().empty());
}

// 101 ms counts as over the maximum, but exactly 100 does not and resets the count to 0. The kick
// then comes on the 21st over-maximum measurement after that reset.
TEST_F(PingWorld, MeasurementAtTheMaximumRestartsTheCount) {
    host_->setMaxPing(100);
    join(1);
    for (int i = 0; i < 20; ++i)
        measureOnly(101ms);
    EXPECT_EQ(host_->peers()[0].overMaxCount(), 20);
    measureOnly(100ms);
    EXPECT_EQ(host_->peers()[0].overMaxCount(), 0);
    for (int i = 0; i < 20; ++i)
        measureOnly(500ms);
    ASSERT_EQ(host_->peers().size(), 1u);
    EXPECT_EQ(measureOnly(500ms), (Texts{"ping", "MxPg"}));
    EXPECT_TRUE(host_->peers().empty());
}

// A maximum of 0 means no maximum: even 5000 ms is never counted.
TEST_F(PingWorld, NoMaximumKicksNobody) {
    join(1);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(measureOnly(5000ms), (Texts{"ping", "cool"}));
    ASSERT_EQ(host_->peers().size(), 1u);
    EXPECT_EQ(host_->peers()[0].overMaxCount(), 0);
    EXPECT_EQ(host_->peers()[0].latencyMs(), 5000);
}

// target is the expected balanceTarget; delays and overMax are the expected values per client
// after the second round, and a delay of 0 means the cool goes out at once.
struct BalanceCase {
    const char *name;
    uint32_t maxPing;
    bool unmeasuredClient;
    uint32_t target;
    int32_t delays[3];
    uint8_t overMax[3];
};

class Balancing : public PingWorld, public ::testing::WithParamInterface<BalanceCase> {
protected:
    // Pings everyone and answers clients 0, 1, 2 after 20, 50 and 120 ms.
    void measureRound() {
        // The waits add up, so the answers arrive 20, 50 and 120 ms after the ping.
        host_->pingPeers();
        clock_.advance(20ms);
        answer(0);
        clock_.advance(30ms);
        answer(1);
        clock_.advance(70ms);
        answer(2);
    }
};

TEST_P(Balancing, DelaysEachClientTowardsTheTarget) {
    const BalanceCase &c = GetParam();
    host_->setMaxPing(c.maxPing);
    host_->setBalancePing(true);
    // The fourth client joins but never answers, so it stays unmeasured.
    join(c.unmeasuredClient ? 4 : 3);

    // The first round sets the latencies. The 1 s wait and the flush release any cool it queued,
    // so each client has seen exactly ping and cool before the second round is checked.
    measureRound();
    clock_.advance(1s);
    host_->flushDelayQueues();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(seenBy(i), (Texts{"ping", "cool"})) << i;
    EXPECT_EQ(host_->balanceTarget(), c.target);

    const TimePoint roundStart = clock_.now();
    // In the second round a delayed cool sits in the queue, so that client has seen only the ping.
    measureRound();
    for (size_t i = 0; i < 3; ++i) {
        const Peer &peer = host_->peers()[i];
        EXPECT_EQ(peer.overMaxCount(), c.overMax[i]) << i;
        if (c.delays[i] == 0) {
            EXPECT_TRUE(peer.delayQueue().empty()) << i;
            EXPECT_EQ(seenBy(i), (Texts{"ping", "cool"})) << i;
        } else {
            ASSERT_EQ(peer.delayQueue().size(), 1u) << i;
            EXPECT_EQ(peer.delayMs(), c.delays[i]) << i;
            EXPECT_EQ(seenBy(i), Texts{"ping"}) << i;
        }
    }

    // Every delayed "cool" leaves just after the target has passed since the
    // ping, so each client's round trip comes out at the target.
    clock_.advance(roundStart + std::chrono::milliseconds(c.target) - clock_.now());
    // At roundStart plus the target every delayed entry is still held, because release needs the
    // clock strictly past the deadline; 1 µs later all of them leave. Client 0 answered at 20 ms
    // with a delay of 100, so its cool is due at 120 ms, the Maximum500 target.
    host_->flushDelayQueues();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(host_->peers()[i].delayQueue().size(), c.delays[i] != 0 ? 1u : 0u) << i;
    clock_.advance(1us);
    host_->flushDelayQueues();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(host_->peers()[i].delayQueue().empty()) << i;
        EXPECT_EQ(seenBy(i), c.delays[i] != 0 ? Texts{"cool"} : Texts{}) << i;
    }
}

// In Maximum500 the slowest client, at 120 ms, sets the target, so the delays are 100, 70 and 0.
// In Maximum100 the target is capped at 100, so client 2 at 120 ms gets no delay and counts over
// the maximum once per round, reaching 2. With a maximum, an unmeasured client lifts the target to
// that maximum: 500 - 20 = 480, 500 - 50 = 450, 500 - 120 = 380.
INSTANTIATE_TEST_SUITE_P(
    Table, Balancing,
    ::testing::Values(
        BalanceCase{"Maximum500", 500, false, 120, {100, 70, 0}, {0, 0, 0}},
        BalanceCase{"Maximum100", 100, false, 100, {80, 50, 0}, {0, 0, 2}},
        BalanceCase{
            "UnmeasuredClientRaisesTargetToMaximum", 500, true, 500, {480, 450, 380}, {0, 0, 0}},
        // Without a maximum an unmeasured client is left out of the target.
        BalanceCase{"NoMaximumIgnoresUnmeasuredClient", 0, true, 120, {100, 70, 0}, {0, 0, 0}},
        BalanceCase{"NoMaximum", 0, false, 120, {100, 70, 0}, {0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// With no peers, or only unmeasured ones, the target is 0 unless a maximum is set, in which case
// it equals the maximum.
TEST_F(PingWorld, TargetWithOnlyUnmeasuredPeers) {
    EXPECT_EQ(host_->balanceTarget(), 0u);
    join(2);
    EXPECT_EQ(host_->balanceTarget(), 0u);  // no maximum: nothing measured yet
    host_->setMaxPing(500);
    EXPECT_EQ(host_->balanceTarget(), 500u);
}

// A maximum alone delays nothing; balancing must also be switched on.
TEST_F(PingWorld, WithoutBalancingNothingIsDelayed) {
    host_->setMaxPing(500);
    join(2);
    host_->pingPeers();
    clock_.advance(20ms);
    answer(0);
    EXPECT_TRUE(host_->peers()[0].delayQueue().empty());
    EXPECT_EQ(seenBy(0), (Texts{"ping", "cool"}));
}

// A real client measures its own latency from the ping's arrival to the
// cool's arrival, so the host's balancing delay shows in its figure.
TEST(ClientLatency, CoversTheHostsDelay) {
    test::FakeClock clock;
    auto host = test::startLoopbackHost(&clock);
    host->setBalancePing(true);
    host->setMaxPing(300);
    Tunnel client(&clock);
    ASSERT_EQ(client.connectToHost("127.0.0.1", host->localPort()), TunnelResult::Ok);
    // The host reads the hello and replies, and the client then reads the reply and becomes
    // active.
    ASSERT_GE(deliver(*host), 0);
    ASSERT_GE(deliver(client), 0);
    ASSERT_TRUE(client.isActive());
    UdpTestSocket unmeasured("127.0.0.2");
    // This peer never answers, so with a maximum of 300 the target stays at 300.
    ASSERT_TRUE(joinHost(*host, unmeasured));

    host->pingPeers();
    ASSERT_GE(deliver(client), 0);  // answers "ackn" at once
    clock.advance(40ms);
    ASSERT_GE(deliver(*host), 0);  // 40 ms; the unmeasured peer makes the target 300
    EXPECT_EQ(host->peers()[0].latencyMs(), 40);
    // The delay is 300 - 40 = 260 ms.
    EXPECT_EQ(host->peers()[0].delayMs(), 260);
    // One microsecond past the deadline is needed to release the cool.
    clock.advance(260ms + 1us);
    host->flushDelayQueues();
    ASSERT_GE(deliver(client), 0);
    // The client measures from the ping's arrival to the cool's arrival, 300 ms plus 1 µs, which
    // truncates to 300.
    EXPECT_EQ(client.peers()[0].latencyMs(), 300);
}

}  // namespace
}  // namespace brindle

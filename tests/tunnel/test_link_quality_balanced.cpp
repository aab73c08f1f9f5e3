// What a client reports about its link when nothing is lost: from the first
// round on, and while the host holds its "cool" back to balance ping. Host,
// clients and the forwarder run on one fake clock, a millisecond at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/lossy_forwarder.h"
#include "support/tunnel_harness.h"
#include "tunnel/link_quality.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using std::chrono::milliseconds;

class PerfectLinks : public ::testing::Test {
protected:
    void SetUp() override { host_ = test::startLoopbackHost(&clock_); }

    std::unique_ptr<Tunnel> connect(uint16_t port) {
        auto client = std::make_unique<Tunnel>(&clock_);
        EXPECT_EQ(client->connectToHost("127.0.0.1", port), TunnelResult::Ok);
        return client;
    }

    void runMilliseconds(int count) {
        for (int ms = 0; ms < count; ++ms) {
            // Loopback delivers within the send call; a few rounds let
            // answers to answers through in the same millisecond.
            for (int round = 0; round < 3; ++round) {
                if (forwarder_)
                    forwarder_->pump(clock_.now());
                host_->receive(0);
                host_->flushDelayQueues();
                for (const std::unique_ptr<Tunnel> &client : clients_)
                    client->receive(0);
            }
            clock_.advance(milliseconds(1));
        }
    }

    const LinkQuality::Figures figuresOf(size_t client) const {
        return clients_[client]->peers()[0].linkQuality().figures();
    }

    test::FakeClock clock_;
    std::unique_ptr<Tunnel> host_;
    std::optional<test::LossyForwarder> forwarder_;
    std::vector<std::unique_ptr<Tunnel>> clients_;
};

TEST_F(PerfectLinks, ClientCountsNoPingUnansweredFromItsFirstRound) {
    clients_.push_back(connect(host_->localPort()));
    runMilliseconds(50);
    ASSERT_TRUE(clients_[0]->isConnected());
    // The ping that follows the welcome is the first round, and it is
    // answered like every other.
    LinkQuality::Figures figures = figuresOf(0);
    EXPECT_EQ(figures.settled, 1u);
    EXPECT_DOUBLE_EQ(figures.lossShare, 0);
    for (size_t second = 1; second <= 5; ++second) {
        host_->pingPeers();
        runMilliseconds(1000);
        figures = figuresOf(0);
        EXPECT_EQ(figures.settled, second + 1) << second;
        EXPECT_DOUBLE_EQ(figures.lossShare, 0) << second;
        EXPECT_EQ(figures.lastRttMs, 0) << second;
    }
}

TEST_F(PerfectLinks, CoolHeldBackToBalancePingIsNoLoss) {
    // A client straight on loopback, and one whose answers take 200 ms to
    // reach the host: the host holds the first one's "cool" back to match.
    // Until the slow one is measured the target is the maximum ping.
    host_->setBalancePing(true);
    host_->setMaxPing(500);
    clients_.push_back(connect(host_->localPort()));
    runMilliseconds(50);
    forwarder_.emplace(
        host_->localPort(), [](const std::vector<uint8_t> &) { return milliseconds(0); },
        [](const std::vector<uint8_t> &) { return milliseconds(200); }, "127.0.0.2");
    ASSERT_TRUE(forwarder_->isOpen());
    clients_.push_back(connect(forwarder_->port()));
    runMilliseconds(500);
    ASSERT_EQ(host_->peers().size(), 2u);
    ASSERT_TRUE(clients_[1]->isConnected());

    for (int second = 1; second <= 10; ++second) {
        host_->pingPeers();
        runMilliseconds(1000);
        EXPECT_DOUBLE_EQ(figuresOf(0).lossShare, 0) << second;
        EXPECT_DOUBLE_EQ(figuresOf(1).lossShare, 0) << second;
    }
    // The fast client's round trip is the slow one's, held back for it.
    EXPECT_EQ(host_->peers()[1].latencyMs(), 200);
    // (A held datagram leaves at the first millisecond after it is due.)
    EXPECT_GE(figuresOf(0).lastRttMs, 200);
    EXPECT_LE(figuresOf(0).lastRttMs, 202);
    EXPECT_EQ(figuresOf(0).settled, 11u);
}

}  // namespace
}  // namespace brindle

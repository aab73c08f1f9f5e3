#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/lossy_forwarder.h"
#include "support/tunnel_harness.h"
#include "tunnel/control_codes.h"
#include "tunnel/link_quality.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using std::chrono::milliseconds;

bool isCode(const std::vector<uint8_t> &bytes, const ControlCode &code) {
    return bytes.size() >= code.size() && std::equal(code.begin(), code.end(), bytes.begin());
}

// A host and a client talking through a forwarder with a planned path:
// 10 ms towards the client; towards the host the answers to pings take 5 and
// 25 ms in turn; every fifth of the host's periodic pings is lost on the way
// to the client. Both tunnels and the forwarder run on one fake clock, a
// millisecond at a time, so every round trip is exactly what was planned.
class ForwardedLink : public ::testing::Test {
protected:
    static constexpr milliseconds kTowardsClient{10};
    static constexpr milliseconds kAnswerDelays[2] = {milliseconds(25), milliseconds(5)};
    static constexpr int kLostEvery = 5;

    void SetUp() override {
        host_ = test::startLoopbackHost(&clock_);
        ASSERT_TRUE(host_->isActive());
        forwarder_.emplace(
            host_->localPort(),
            [this](const std::vector<uint8_t> &bytes) -> std::optional<milliseconds> {
                // The first ping follows the welcome and only asks for proof.
                if (isCode(bytes, kPingCode) && pings_++ > 0 && pings_ % kLostEvery == 1 &&
                    !healed_)
                    return std::nullopt;
                return kTowardsClient;
            },
            [this](const std::vector<uint8_t> &bytes) -> std::optional<milliseconds> {
                if (isCode(bytes, kAcknowledgeCode))
                    return healed_ ? kTowardsClient : kAnswerDelays[answers_++ % 2];
                return milliseconds(0);
            });
        ASSERT_TRUE(forwarder_->isOpen());
        client_ = std::make_unique<Tunnel>(&clock_);
        ASSERT_EQ(client_->connectToHost("127.0.0.1", forwarder_->port()), TunnelResult::Ok);
        runMilliseconds(100);
        ASSERT_EQ(host_->peers().size(), 1u);
        ASSERT_TRUE(client_->isActive());
    }

    void runMilliseconds(int count) {
        for (int ms = 0; ms < count; ++ms) {
            // Loopback delivers within the send call; a few rounds let
            // answers to answers through in the same millisecond.
            for (int round = 0; round < 3; ++round) {
                forwarder_->pump(clock_.now());
                host_->receive(0);
                client_->receive(0);
            }
            clock_.advance(milliseconds(1));
        }
    }

    // Runs the link for this many seconds, pinging at the start of each.
    void runSeconds(int seconds) {
        for (int second = 0; second < seconds; ++second) {
            host_->pingPeers();
            runMilliseconds(1000);
        }
    }

    test::FakeClock clock_;
    std::unique_ptr<Tunnel> host_;
    std::optional<test::LossyForwarder> forwarder_;
    std::unique_ptr<Tunnel> client_;
    int pings_ = 0;
    int answers_ = 0;
    // From then on nothing is lost and every answer takes 10 ms.
    bool healed_ = false;
};

TEST_F(ForwardedLink, BothSidesReportThePlannedRoundTripJitterAndLoss) {
    // Past a minute, so the window holds only periodic pings, and ending on
    // a ping that was answered, so every sample has settled.
    runSeconds(81);
    ASSERT_EQ(host_->peers().size(), 1u);
    ASSERT_EQ(client_->peers().size(), 1u);

    // The host times its ping against the answer: 10 + 25 or 10 + 5 ms; it
    // sees every lost ping go unanswered.
    const LinkQuality &hostSide = host_->peers()[0].linkQuality();
    ASSERT_EQ(hostSide.size(), LinkQuality::kSamples);
    for (size_t i = 0; i < hostSide.size(); ++i) {
        const LinkQuality::Sample sample = hostSide.at(i);
        if (sample.answered) {
            EXPECT_TRUE(sample.rttMs == 35 || sample.rttMs == 15) << i << ": " << sample.rttMs;
        }
    }
    const LinkQuality::Figures host = hostSide.figures();
    EXPECT_EQ(host.settled, LinkQuality::kSamples);
    EXPECT_DOUBLE_EQ(host.lossShare, 1.0 / kLostEvery);
    EXPECT_DOUBLE_EQ(host.meanRttMs, 25);
    EXPECT_DOUBLE_EQ(host.jitterMs, 20);

    // The client times the host's ping against the host's confirmation of
    // its answer: 25 or 5 ms back, 10 ms forth. A ping lost before it
    // arrives is one it never sees.
    const LinkQuality::Figures client = client_->peers()[0].linkQuality().figures();
    EXPECT_EQ(client.settled, LinkQuality::kSamples);
    EXPECT_DOUBLE_EQ(client.lossShare, 0);
    EXPECT_DOUBLE_EQ(client.meanRttMs, 25);
    EXPECT_DOUBLE_EQ(client.jitterMs, 20);
    EXPECT_EQ(forwarder_->dropped(), 16);
}

TEST_F(ForwardedLink, LossAndJitterLeaveTheFiguresAMinuteAfterThePathHeals) {
    runSeconds(20);
    const LinkQuality::Figures lossy = host_->peers()[0].linkQuality().figures();
    EXPECT_GT(lossy.lossShare, 0);
    EXPECT_GT(lossy.jitterMs, 0);
    healed_ = true;
    runSeconds(static_cast<int>(LinkQuality::kSamples));
    const LinkQuality::Figures healed = host_->peers()[0].linkQuality().figures();
    EXPECT_DOUBLE_EQ(healed.lossShare, 0);
    EXPECT_DOUBLE_EQ(healed.jitterMs, 0);
    EXPECT_EQ(healed.lastRttMs, 20);
    EXPECT_DOUBLE_EQ(healed.meanRttMs, 20);
}

}  // namespace
}  // namespace brindle

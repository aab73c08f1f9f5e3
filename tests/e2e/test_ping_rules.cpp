// The host's latency rules across real processes, with a delaying forwarder
// of the test's own standing in for a slow internet path (the kernel here
// has no netem). Site C reaches host A only through the forwarder; site B
// connects directly.

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "delaying_forwarder.h"
#include "end_to_end_test.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint16_t kForwarderPort = 6000;
// The kick needs 21 measurements in a row above the maximum, one a second.
constexpr int kMeasurementsBeforeKick = 21;
constexpr milliseconds kKickCap{(kMeasurementsBeforeKick + 4) * 1000};
constexpr milliseconds kKickAtLeast{(kMeasurementsBeforeKick - 2) * 1000};
constexpr milliseconds kBalanceCap{12000};
// How close the two clients' own figures must come, and how slow the slow
// path is each way.
constexpr int kBalanceToleranceMs = 20;
constexpr milliseconds kSlowPathOneWay{40};

class PingRulesTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string error;
        forwarder_ = DelayingForwarder::open(network_->internetNamespace(), kInternetAddress,
                                             kForwarderPort, site("a").address, kHostPort, error);
        ASSERT_TRUE(forwarder_) << error;
    }

    // The client's own latency figure of its host, from its newest rows.
    static std::optional<int> clientLatency(ChildProcess &client) {
        const std::optional<RowsBlock> rows = lastRows(client.output());
        if (!rows || rows->peers.size() != 1)
            return std::nullopt;
        return rowLatency(rows->peers[0].row);
    }

    // The host's row of a site's client: by nickname once it has come, by
    // address before.
    static const RowsBlock::Peer *clientRow(const RowsBlock &rows, const Site &client) {
        for (const RowsBlock::Peer &peer : rows.peers) {
            if (peer.row.rfind("~" + nickname(client) + " (", 0) == 0 ||
                peer.row.rfind(client.address + ":", 0) == 0)
                return &peer;
        }
        return nullptr;
    }

    std::unique_ptr<ChildProcess> connectDirectly() {
        return startRelay(site("b"), {"connect", site("a").address, "--interface", "none"});
    }
    std::unique_ptr<ChildProcess> connectThroughForwarder() {
        return startRelay(site("c"), {"connect", kInternetAddress, "--port",
                                      std::to_string(kForwarderPort), "--interface", "none"});
    }

    std::unique_ptr<DelayingForwarder> forwarder_;
};

TEST_F(PingRulesTest, ClientAboveMaxPingIsKickedAfterTwentyOneMeasurements) {
    std::unique_ptr<ChildProcess> host =
        startRelay(site("a"), {"host", "--interface", "none", "--max-ping", "50"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForOutput("Remote packets: No activity\n", kStartCap));
    std::unique_ptr<ChildProcess> fast = connectDirectly();
    std::unique_ptr<ChildProcess> slow = connectThroughForwarder();
    ASSERT_TRUE(fast && slow);
    // Both measured, both under the maximum.
    ASSERT_TRUE(waitForRows(
        *host,
        [](const RowsBlock &rows) {
            return rows.peers.size() == 2 && rowLatency(rows.peers[0].row) &&
                   rowLatency(rows.peers[1].row);
        },
        kStartCap))
        << host->output();

    // 40 ms each way: every measurement from the next ping on is near 80 ms.
    forwarder_->setDelayFromNextPing(kSlowPathOneWay);
    const auto slowedAt = steady_clock::now();
    const std::optional<int> status = slow->wait(kKickCap);
    ASSERT_TRUE(status) << "the slow client was not kicked\n" << host->output();
    EXPECT_GE(steady_clock::now() - slowedAt, kKickAtLeast);
    // "MxPg" ended its session: a normal end for the client.
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(slow->output().substr(slow->output().size() - 14), "Disconnected.\n");
    EXPECT_TRUE(forwarder_->kickSeen());
    EXPECT_EQ(forwarder_->slowAcknowledgements(), kMeasurementsBeforeKick);

    // The host goes on with the fast client alone.
    const size_t seen = host->output().size();
    const std::optional<RowsBlock> after = waitForRows(
        *host, [](const RowsBlock &rows) { return rows.peers.size() == 1; }, kStartCap, seen);
    ASSERT_TRUE(after) << host->output().substr(seen);
    EXPECT_TRUE(clientRow(*after, site("b"))) << after->peers[0].row;
    EXPECT_TRUE(fast->running());
    EXPECT_EQ(fast->stop(SIGINT), 0);
    EXPECT_EQ(host->stop(SIGINT), 0);
}

TEST_F(PingRulesTest, BalancingGivesFastAndSlowClientsTheSameLatency) {
    forwarder_->setDelay(kSlowPathOneWay);
    std::unique_ptr<ChildProcess> host =
        startRelay(site("a"), {"host", "--interface", "none", "--balance-ping"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForOutput("Remote packets: No activity\n", kStartCap));
    std::unique_ptr<ChildProcess> fast = connectDirectly();
    std::unique_ptr<ChildProcess> slow = connectThroughForwarder();
    ASSERT_TRUE(fast && slow);

    // The host holds back its answers to the fast client until both see
    // about the slow client's round trip.
    std::optional<int> fastMs;
    std::optional<int> slowMs;
    const bool converged = waitUntil(
        [&] {
            fastMs = clientLatency(*fast);
            slowMs = clientLatency(*slow);
            return fastMs && slowMs && *slowMs >= 2 * kSlowPathOneWay.count() &&
                   std::abs(*fastMs - *slowMs) <= kBalanceToleranceMs;
        },
        kBalanceCap);
    EXPECT_TRUE(converged) << "fast " << fastMs.value_or(-1) << " ms, slow " << slowMs.value_or(-1)
                           << " ms\n"
                           << fast->output() << slow->output();

    // The host's own figure for the fast client stays its real round trip.
    const std::optional<RowsBlock> hostRows = lastRows(host->output());
    ASSERT_TRUE(hostRows && hostRows->peers.size() == 2) << host->output();
    const RowsBlock::Peer *fastAtHost = clientRow(*hostRows, site("b"));
    ASSERT_TRUE(fastAtHost) << host->output();
    const std::optional<int> fastMsAtHost = rowLatency(fastAtHost->row);
    ASSERT_TRUE(fastMsAtHost) << fastAtHost->row;
    EXPECT_LT(*fastMsAtHost, kSlowPathOneWay.count()) << fastAtHost->row;
    for (ChildProcess *relay : {fast.get(), slow.get(), host.get()})
        EXPECT_EQ(relay->stop(SIGINT), 0);
}

}  // namespace
}  // namespace brindle::test

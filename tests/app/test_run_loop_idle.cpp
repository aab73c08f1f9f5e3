// The run loop's idle waits: how long they may last (to the next whole
// second, to the next delayed datagram), on a clock that the waits
// themselves move, and that traffic ends one at once in real time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/input_wait.h"
#include "app/core/run_loop.h"
#include "run_loop_harness.h"
#include "support/fake_clock.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/control_codes.h"
#include "tunnel/tunnel.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool noDevices(std::vector<CaptureDevice> &devices) {
    devices.clear();
    return true;
}

TimePoint startOfNextSecond(TimePoint time) {
    return TimePoint(std::chrono::floor<seconds>(time.time_since_epoch()) + seconds(1));
}

int64_t microsecondsBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

bool isWholeSecond(TimePoint time) {
    return time.time_since_epoch() % seconds(1) == nanoseconds::zero();
}

// Sleeps on the run's own clock: a wait that finds nothing readable moves
// the clock on by all it was allowed, as a real one would sleep that long.
class SleepingView : public ScriptedView {
public:
    explicit SleepingView(FakeClock &clock) : clock_(clock) {}

    struct Wait {
        TimePoint start;
        nanoseconds limit;
    };
    std::vector<Wait> waits;

    WaitResult waitForWork(const std::vector<int> &descriptors, nanoseconds maxWait) override {
        waits.push_back({clock_.now(), maxWait});
        if (!waitForInput(descriptors, nanoseconds::zero()))
            clock_.advance(maxWait);
        return WaitResult();
    }

private:
    FakeClock &clock_;
};

class RunLoopIdleTest : public ::testing::Test {
protected:
    RunLoopIdleTest() : loop_(view_, settings_, clock_, noDevices) {
        view_.attach(loop_);
        // Far beyond a second, so that only the run's deadlines end a wait.
        loop_.setMaxIdleWait(seconds(30));
        settings_.masterUdpPortValue = QString::number(master_.port());
    }

    RunRequest hostRequest(uint16_t port) const {
        RunRequest request;
        request.port = QString::number(port);
        return request;
    }

    // Every wait ended by the next whole second, none was cut short to a
    // token length, and the long ones reached that second exactly.
    void expectWaitsEndBySecondBoundaries() const {
        ASSERT_FALSE(view_.waits.empty());
        nanoseconds longest{0};
        for (const SleepingView::Wait &wait : view_.waits) {
            EXPECT_LE(wait.start + wait.limit, startOfNextSecond(wait.start));
            longest = std::max(longest, wait.limit);
        }
        EXPECT_GT(longest, milliseconds(500));
    }

    FakeClock clock_;
    UdpTestSocket master_{"127.0.0.1"};
    MemorySettings settings_;
    SleepingView view_{clock_};
    RunLoop loop_;
};

TEST_F(RunLoopIdleTest, HostSleepsToEachWholeSecondAndPingsOncePerSecond) {
    const uint16_t port = freeUdpPort();
    std::unique_ptr<Tunnel> client;
    std::vector<TimePoint> pings;
    view_.play({
        joinStep(client, port, clock_),
        // The client answers, so that it stays; the host's ping times are
        // the times of its per-second work.
        [&] {
            client->receive(0);
            const std::optional<TimePoint> ping = loop_.activeTunnel()->peers().at(0).pingTime();
            if (ping && (pings.empty() || pings.back() != *ping))
                pings.push_back(*ping);
            return pings.size() == 8;
        },
    });
    loop_.run(hostRequest(port));

    ASSERT_TRUE(view_.finished()) << "stopped at step " << view_.stepReached();
    for (size_t i = 0; i < pings.size(); ++i) {
        EXPECT_TRUE(isWholeSecond(pings[i])) << "ping " << i;
        if (i > 0) {
            EXPECT_EQ(microsecondsBetween(pings[i - 1], pings[i]), 1000000) << "ping " << i;
        }
    }
    expectWaitsEndBySecondBoundaries();
    // A handful of passes per second, not one per millisecond.
    EXPECT_LT(view_.passes, 100);
}

TEST_F(RunLoopIdleTest, ClientWaitingForASilentHostSleepsFromSecondToSecond) {
    UdpTestSocket silent("127.0.0.1");
    const TimePoint start = clock_.now();
    view_.play({[] { return false; }});
    RunRequest request;
    request.connect = true;
    request.address = QStringLiteral("127.0.0.1");
    request.port = QString::number(silent.port());
    loop_.run(request);

    EXPECT_EQ(view_.statuses.back(), "Timed out!");
    EXPECT_EQ(microsecondsBetween(start, clock_.now()), 30000000);
    int hellos = 0;
    for (const auto &datagram : silent.drain())
        hellos += datagram.bytes == codeBytes(kHelloCode) ? 1 : 0;
    EXPECT_EQ(hellos, 30);
    expectWaitsEndBySecondBoundaries();
    EXPECT_LT(view_.passes, 100);
}

TEST_F(RunLoopIdleTest, WaitEndsWhenABalancedDatagramFallsDue) {
    // One client is measured at 0 ms and one never answers, which raises the
    // balance target to the maximum ping: the measured client's "cool" is
    // held back by the whole maximum.
    settings_.balancedPingValue = true;
    settings_.maxPingValue = 500;
    const uint16_t port = freeUdpPort();
    std::unique_ptr<Tunnel> fast;
    // Another machine, as the host tells peers apart by address alone.
    UdpTestSocket silent("127.0.0.2");
    TimePoint acknowledged{};
    int32_t delayMs = 0;
    TimePoint released{};
    view_.play({
        joinStep(fast, port, clock_),
        [&] { return silent.sendTo(codeBytes(kHelloCode), "127.0.0.1", port); },
        [&] { return loop_.activeTunnel()->peers().size() == 2; },
        // Answered in the pass that pinged: measured at 0 ms.
        [&] {
            fast->receive(0);
            const Peer &peer = loop_.activeTunnel()->peers().at(0);
            if (peer.latencyMs() != 0 || peer.delayQueue().empty())
                return false;
            acknowledged = *peer.replyTime();
            delayMs = peer.delayMs();
            return true;
        },
        [&] {
            if (!loop_.activeTunnel()->peers().at(0).delayQueue().empty())
                return false;
            released = clock_.now();
            return true;
        },
        [&] {
            fast->receive(0);
            const std::optional<TimePoint> cool = fast->peers().at(0).replyTime();
            return cool && *cool >= acknowledged;
        },
    });
    loop_.run(hostRequest(port));

    ASSERT_TRUE(view_.finished()) << "stopped at step " << view_.stepReached();
    EXPECT_EQ(delayMs, 500);
    // Released by the first pass after it fell due, not at the next second.
    EXPECT_EQ(microsecondsBetween(acknowledged, released), delayMs * 1000 + 1);
}

// Waits far longer than any deadline of the run, in real time, so that only
// readable descriptors can end a wait early.
class LongWaitView : public ScriptedView {
public:
    static constexpr seconds kLongWait{5};
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};

    WaitResult waitForWork(const std::vector<int> &descriptors, nanoseconds) override {
        // The script is over: the next pass stops the run.
        if (done)
            return WaitResult();
        waiting = true;
        const WaitResult result = RunView::waitForWork(descriptors, kLongWait);
        waiting = false;
        return result;
    }
};

TEST(RunLoopWakeUp, DatagramEndsAnIdleWaitAtOnce) {
    MemorySettings settings;
    LongWaitView view;
    RunLoop loop(view, settings, steadyClock(), noDevices);
    view.attach(loop);
    const uint16_t port = freeUdpPort();
    std::optional<std::chrono::steady_clock::duration> answeredAfter;

    // The prober runs beside the loop: it sends a probe once the loop sleeps
    // and times the answer.
    std::thread prober([&] {
        const auto cap = std::chrono::steady_clock::now() + seconds(5);
        while (!view.waiting && std::chrono::steady_clock::now() < cap)
            std::this_thread::sleep_for(milliseconds(1));
        std::this_thread::sleep_for(milliseconds(50));
        UdpTestSocket probe("127.0.0.1");
        const auto sent = std::chrono::steady_clock::now();
        if (probe.sendTo(std::string("PING"), "127.0.0.1", port)) {
            const auto reply = probe.receive(seconds(5));
            if (reply && textOf(reply->bytes) == "PONG")
                answeredAfter = std::chrono::steady_clock::now() - sent;
        }
        view.done = true;
        // Wakes the loop once more so that it sees the end of the script.
        (void)probe.sendTo(std::string("PING"), "127.0.0.1", port);
    });
    view.play({[&] { return view.done.load(); }});
    loop.run(RunRequest{false, QString(), QString::number(port), QString()});
    prober.join();

    ASSERT_TRUE(view.finished());
    ASSERT_TRUE(answeredAfter.has_value());
    EXPECT_LT(*answeredAfter, seconds(1));
}

}  // namespace
}  // namespace brindle::test

/*
 * Checks the per-peer parts of the tunnel: nickname storage, the console address list, the latency
 * and balancing-delay arithmetic, and the delay queue that holds outgoing datagrams. Table-driven
 * cases use parameterized suites, and each case's name becomes the generated test name. The
 * delay-queue tests give each Peer a FakeClock, so release times move only with explicit advance
 * calls. They send through a real loopback UDP socket to a UdpTestSocket that collects what
 * arrived. The last test drives DelayQueue on its own to check its ring order and its byte count.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/udp_test_socket.h"
#include "tunnel/delay_queue.h"
#include "tunnel/latency.h"
#include "tunnel/peer.h"
#include "tunnel/udp_socket.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::UdpTestSocket;

// One row of the nickname table; name only labels the generated test.
struct NicknameCase {
    const char *name;
    const char *text;  // null: no text
    std::string want;
};

class PeerNickname : public ::testing::TestWithParam<NicknameCase> {};

// "previous" is set first so the table can tell a rejected nickname, which keeps the old value,
// from one that clears the name.
TEST_P(PeerNickname, StoresUpTo16BytesElseKeepsTheOld) {
    Peer peer(SocketAddress::fromNumeric("127.0.0.2", 1));
    peer.setNickname("previous");
    peer.setNickname(GetParam().text);
    EXPECT_EQ(std::string(peer.nickname()), GetParam().want);
}

// 16 bytes is the longest text accepted; at 17 the old name stays, while an empty string or a null
// pointer clears the name to "". The Latin1 row shows the byte 0xE9 is stored unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerNickname,
    ::testing::Values(NicknameCase{"Short", "Ana", "Ana"},
                      NicknameCase{"Exactly16", "0123456789abcdef", "0123456789abcdef"},
                      NicknameCase{"Seventeen", "0123456789abcdefg", "previous"},
                      NicknameCase{"Empty", "", ""}, NicknameCase{"NoText", nullptr, ""},
                      NicknameCase{"Latin1", "Jos\xe9", "Jos\xe9"}),
    [](const auto &info) { return std::string(info.param.name); });

// addConsole returns true only for an address not yet listed; a duplicate is refused and does not
// move, so b, added first, stays at index 0. A default MacAddress matches nothing.
TEST(PeerConsoles, KeepEachAddressOnceInFirstSeenOrder) {
    Peer peer(SocketAddress::fromNumeric("127.0.0.2", 1));
    const uint8_t a[6] = {0, 0x50, 0xF2, 0, 0, 1};
    const uint8_t b[6] = {0, 0x50, 0xF2, 0, 0, 2};
    EXPECT_TRUE(peer.addConsole(MacAddress::fromBytes(b)));
    EXPECT_TRUE(peer.addConsole(MacAddress::fromBytes(a)));
    EXPECT_FALSE(peer.addConsole(MacAddress::fromBytes(b)));
    ASSERT_EQ(peer.consoles().size(), 2u);
    EXPECT_EQ(peer.consoles()[0], MacAddress::fromBytes(b));
    EXPECT_TRUE(peer.hasConsole(MacAddress::fromBytes(a)));
    EXPECT_FALSE(peer.hasConsole(MacAddress{}));
}

// Both times are microseconds since the clock's epoch; want is the expected latency in
// milliseconds.
struct LatencyCase {
    const char *name;
    int64_t pingMicros;
    int64_t replyMicros;
    int32_t want;
};

class LatencyFormula : public ::testing::TestWithParam<LatencyCase> {};

// Whole seconds and leftover microseconds are taken apart: for SameSecond, 0 s * 1000 + (120900 -
// 100) / 1000 = 120.
TEST_P(LatencyFormula, SecondsTimes1000PlusTruncatedMicros) {
    const LatencyCase &c = GetParam();
    const TimePoint ping{std::chrono::microseconds(c.pingMicros)};
    const TimePoint reply{std::chrono::microseconds(c.replyMicros)};
    EXPECT_EQ(latencyMs(ping, reply), c.want);
}

// AcrossSecondExact gives 1 s * 1000 + (100000 - 900000) / 1000 = 200. SaturatesHigh spans
// 3,000,000 s, and its 3,000,000,000 ms exceed int32, so the result is clamped to 2,147,483,647.
INSTANTIATE_TEST_SUITE_P(
    Table, LatencyFormula,
    ::testing::Values(LatencyCase{"Zero", 5'000'000, 5'000'000, 0},
                      LatencyCase{"SameSecond", 5'000'100, 5'120'900, 120},
                      LatencyCase{"SubMillisecond", 5'000'000, 5'000'999, 0},
                      // 1.5 ms across a second boundary: 1000 + (500 - 999000) / 1000 = 2.
                      LatencyCase{"AcrossSecondTruncatesTowardZero", 1'999'000, 2'000'500, 2},
                      LatencyCase{"AcrossSecondExact", 1'900'000, 2'100'000, 200},
                      // 64-bit seconds: far beyond 2038 the difference is still right.
                      LatencyCase{"LateSeconds", 4'102'444'800'000'000, 4'102'444'800'250'000, 250},
                      LatencyCase{"SaturatesHigh", 0, 3'000'000'000'000, 2'147'483'647}),
    [](const auto &info) { return std::string(info.param.name); });

struct DelayCase {
    const char *name;
    uint32_t target;
    int32_t latency;
    int32_t want;
};

class BalancingDelay : public ::testing::TestWithParam<DelayCase> {};

// The delay is target minus latency when the target is higher, otherwise 0. A latency of -1 marks
// an unmeasured peer and gives 0. 4,000,000,000 - 20 does not fit in int32, so it is clamped to
// the maximum instead of turning negative.
TEST_P(BalancingDelay, DifferenceOnlyWhenTargetIsAbove) {
    EXPECT_EQ(balancingDelayMs(GetParam().target, GetParam().latency), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BalancingDelay,
    ::testing::Values(DelayCase{"Faster", 120, 20, 100}, DelayCase{"Equal", 120, 120, 0},
                      DelayCase{"Slower", 100, 120, 0}, DelayCase{"Unmeasured", 500, -1, 0},
                      DelayCase{"HugeTargetNeverNegative", 4'000'000'000u, 20, 2'147'483'647}),
    [](const auto &info) { return std::string(info.param.name); });

// A peer whose address is a test socket, sending through a real UDP socket.
class PeerDelayQueue : public ::testing::Test {
protected:
    // The receiver is opened by its member initializer, so SetUp only checks it. It then binds the
    // sender to port 0, which lets the system pick a free loopback port.
    void SetUp() override {
        ASSERT_TRUE(receiver_.isOpen());
        sender_ = UdpSocket::create(AF_INET);
        ASSERT_TRUE(sender_.bind(SocketAddress::fromNumeric("127.0.0.1", 0)));
    }

    // The peer is given the fixture's clock, so its queue stamps follow clock_.
    Peer makePeer() {
        return Peer(SocketAddress::fromNumeric("127.0.0.2", receiver_.port()), &clock_);
    }

    // Collects, as text and in the order drain returns them, whatever the receiver gets within 30
    // ms.
    std::vector<std::string> arrived() {
        std::vector<std::string> texts;
        for (const auto &datagram : receiver_.drain(30ms))
            texts.emplace_back(datagram.bytes.begin(), datagram.bytes.end());
        return texts;
    }

    void queue(Peer &peer, const std::string &text, int32_t delayMs) {
        peer.sendOrQueue(reinterpret_cast<const uint8_t *>(text.data()), text.size(), sender_,
                         delayMs);
    }

    FakeClock clock_;
    UdpTestSocket receiver_{"127.0.0.2"};
    UdpSocket sender_;
};

TEST_F(PeerDelayQueue, ZeroDelaySendsAtOnce) {
    Peer peer = makePeer();
    queue(peer, "now", 0);
    EXPECT_TRUE(peer.delayQueue().empty());
    EXPECT_EQ(arrived(), std::vector<std::string>{"now"});
}

// At exactly the stamp plus 100 ms the entry is still held; one more microsecond releases it, so
// release needs the clock strictly past the deadline.
TEST_F(PeerDelayQueue, ReleasedOnlyStrictlyAfterStampPlusDelay) {
    Peer peer = makePeer();
    queue(peer, "late", 100);
    ASSERT_EQ(peer.delayQueue().size(), 1u);
    EXPECT_EQ(peer.delayMs(), 100);
    clock_.advance(100ms);
    peer.releaseDue(sender_);
    EXPECT_EQ(peer.delayQueue().size(), 1u);
    clock_.advance(1us);
    peer.releaseDue(sender_);
    EXPECT_TRUE(peer.delayQueue().empty());
    EXPECT_EQ(arrived(), std::vector<std::string>{"late"});
}

// The peer keeps a single delay, the last one passed, and measures every queued entry against it.
// "first", stamped at 0 ms, is due after 20 ms; "second", stamped at 10 ms, is due after 30 ms.
TEST_F(PeerDelayQueue, LatestDelayAppliesToEveryQueuedEntry) {
    Peer peer = makePeer();
    queue(peer, "first", 100);
    clock_.advance(10ms);
    queue(peer, "second", 20);
    EXPECT_EQ(peer.delayMs(), 20);

    clock_.advance(10ms + 1us);  // 20 ms after the first stamp
    peer.releaseDue(sender_);
    EXPECT_EQ(arrived(), std::vector<std::string>{"first"});
    clock_.advance(10ms);  // 20 ms after the second stamp
    peer.releaseDue(sender_);
    EXPECT_EQ(arrived(), std::vector<std::string>{"second"});
}

// Twenty entries with the same delay all come due in one releaseDue call, and they must leave in
// the order they were queued.
TEST_F(PeerDelayQueue, ReleasesInQueueingOrder) {
    Peer peer = makePeer();
    for (int i = 0; i < 20; ++i)
        queue(peer, "d" + std::to_string(i), 5);
    clock_.advance(6ms);
    peer.releaseDue(sender_);
    const std::vector<std::string> got = arrived();
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(got[static_cast<size_t>(i)], "d" + std::to_string(i));
}

struct OversizeCase {
    const char *name;
    size_t length;
    int32_t delay;
    size_t queued;
};

class PeerOversize : public PeerDelayQueue, public ::testing::WithParamInterface<OversizeCase> {};

// 65,535 bytes is the largest datagram accepted. At 65,536 the datagram is dropped whether it
// would have been queued or sent at once, and bytesQueued stays 0.
TEST_P(PeerOversize, OnlyDatagramsUpTo65535BytesAreQueued) {
    Peer peer = makePeer();
    const std::vector<uint8_t> big(GetParam().length, 0x5A);
    peer.sendOrQueue(big.data(), big.size(), sender_, GetParam().delay);
    EXPECT_EQ(peer.delayQueue().size(), GetParam().queued);
    EXPECT_EQ(peer.delayQueue().bytesQueued(), GetParam().queued * GetParam().length);
    // A dropped datagram does not change the peer's delay either.
    EXPECT_EQ(peer.delayMs(), GetParam().queued != 0 ? GetParam().delay : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PeerOversize,
                         ::testing::Values(OversizeCase{"Max65535Delayed", 65535, 50, 1},
                                           OversizeCase{"Over65536Delayed", 65536, 50, 0},
                                           OversizeCase{"Over65536Immediate", 65536, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The copy keeps its own entry after the original drops its queue.
TEST_F(PeerDelayQueue, CopyingAPeerCopiesItsQueue) {
    Peer peer = makePeer();
    queue(peer, "x", 10);
    const Peer copy = peer;
    peer.dropQueue();
    EXPECT_EQ(copy.delayQueue().size(), 1u);
    EXPECT_TRUE(peer.delayQueue().empty());
}

// Three pushes and two pops per round leave one more entry each round, so 50 rounds push 150, pop
// 100 and leave 50. Each entry is tagged by its push index: it holds index % 7 + 1 bytes, each
// equal to the index, so both size and content show the order.
TEST(DelayQueueRing, KeepsOrderAcrossWrapAndGrowth) {
    DelayQueue queue;
    EXPECT_EQ(queue.capacity(), 0u);
    int pushed = 0;
    int popped = 0;
    // Interleave so the ring wraps before it has to grow.
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 3; ++i) {
            DelayedDatagram entry;
            entry.data.assign(static_cast<size_t>(pushed % 7 + 1), static_cast<uint8_t>(pushed));
            queue.push(std::move(entry));
            ++pushed;
        }
        for (int i = 0; i < 2; ++i) {
            ASSERT_FALSE(queue.empty());
            EXPECT_EQ(queue.front().data.size(), static_cast<size_t>(popped % 7 + 1));
            EXPECT_EQ(queue.front().data[0], static_cast<uint8_t>(popped));
            queue.popFront();
            ++popped;
        }
    }
    EXPECT_EQ(queue.size(), static_cast<size_t>(pushed - popped));
    // at(0) is the oldest remaining entry, the one pushed with index 100.
    EXPECT_EQ(queue.at(0).data[0], static_cast<uint8_t>(popped));
    // bytesQueued must equal the sum of the stored data sizes, after wrap and growth.
    size_t bytes = 0;
    for (size_t i = 0; i < queue.size(); ++i)
        bytes += queue.at(i).data.size();
    EXPECT_EQ(queue.bytesQueued(), bytes);
    while (!queue.empty())
        queue.popFront();
    EXPECT_EQ(queue.bytesQueued(), 0u);
    // popFront on an empty queue is allowed and leaves it empty.
    queue.popFront();  // on an empty queue: nothing
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace brindle

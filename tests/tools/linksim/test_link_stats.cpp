/*
 * Unit tests of LinkStats. expect sets the run's frame count: the first non-zero count stays, and
 * a later call or a zero does not change it. record takes a sequence and a latency in nanoseconds;
 * it counts first arrivals and duplicates and ignores sequences outside the run. Latency
 * percentiles are taken by nearest rank over first arrivals only.
 */
#include <gtest/gtest.h>

#include "link_stats.h"

namespace brindle::linksim {
namespace {

TEST(LinkStats, CountsLostAndDuplicatedFramesAgainstTheRunsCount) {
    LinkStats stats;
    stats.expect(5);
    stats.expect(9);  // a later count never replaces the first
    // Trace: sequences 0, 3 and 4 arrive once, so received is 3 and lost is 5 - 3 = 2. Sequence 3
    // arrives twice, so duplicated is 1. Sequence 5 is counted nowhere.
    stats.record(0, 10);
    stats.record(3, 30);
    stats.record(3, 31);
    stats.record(5, 50);  // no such frame in a run of five
    stats.record(4, 40);
    EXPECT_EQ(stats.expected(), 5u);
    EXPECT_EQ(stats.received(), 3u);
    EXPECT_EQ(stats.lost(), 2u);
    EXPECT_EQ(stats.duplicated(), 1u);
    EXPECT_FALSE(stats.complete());
    stats.record(1, 1);
    stats.record(2, 2);
    EXPECT_TRUE(stats.complete());
}

// With no count yet, record has nothing to measure against, so it keeps nothing.
TEST(LinkStats, IgnoresFramesBeforeTheCountIsKnown) {
    LinkStats stats;
    stats.record(0, 1);
    EXPECT_EQ(stats.received(), 0u);
    EXPECT_FALSE(stats.complete());
    EXPECT_EQ(stats.latencyPercentileNs(50), 0);
}

TEST(LinkStats, PercentilesUseNearestRankOfFirstArrivals) {
    // The constructor takes the run's count up front, in place of expect.
    LinkStats stats(100);
    for (uint32_t i = 0; i < 100; ++i) {
        stats.record(99 - i, static_cast<int64_t>(99 - i) * 1000);  // arrive out of order
    }
    stats.record(0, 999999);  // a duplicate never counts toward latency
    EXPECT_EQ(stats.latencyPercentileNs(0), 0);
    // Nearest rank over the 100 first-arrival latencies 0 to 99000: p50 is rank 50, which is
    // 49000; p99 is rank 99, which is 98000. p0 gives the smallest value, and any percentile above
    // 100 is held at the largest.
    EXPECT_EQ(stats.latencyPercentileNs(50), 49000);
    EXPECT_EQ(stats.latencyPercentileNs(99), 98000);
    EXPECT_EQ(stats.latencyPercentileNs(100), 99000);
    EXPECT_EQ(stats.latencyPercentileNs(250), 99000);
    // A count is already known, so expect(0) changes nothing.
    stats.expect(0);
    EXPECT_EQ(stats.expected(), 100u);
}

TEST(LinkStats, KeepsNegativeLatenciesFromSkewedClocks) {
    LinkStats stats(2);
    stats.record(0, -500);
    stats.record(1, 500);
    // With two samples, p50 is rank 1, the smaller value, and a negative value is returned as it
    // is.
    EXPECT_EQ(stats.latencyPercentileNs(50), -500);
}

}  // namespace
}  // namespace brindle::linksim

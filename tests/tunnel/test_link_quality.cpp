#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/link_quality.h"

namespace brindle {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// When the n-th ping of a test goes out: one a second.
TimePoint pingTime(int n) {
    return TimePoint(seconds(1000 + n));
}

// One ping per word, a second apart: its round trip in milliseconds, "-" for
// one never answered, "?" for the newest one still waiting for its answer.
LinkQuality play(const std::vector<std::string> &pings) {
    LinkQuality quality;
    int n = 0;
    for (const std::string &ping : pings) {
        quality.recordProbe(pingTime(n));
        if (ping != "-" && ping != "?")
            quality.recordReply(pingTime(n) + milliseconds(std::atoi(ping.c_str())));
        ++n;
    }
    return quality;
}

struct FiguresCase {
    const char *name;
    std::vector<std::string> pings;
    int32_t lastRttMs;
    double meanRttMs;
    double jitterMs;
    double lossShare;
    size_t settled;
};

class LinkQualityFigures : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(LinkQualityFigures, FromTheAnswersOfTheLastMinute) {
    const FiguresCase &c = GetParam();
    const LinkQuality::Figures figures = play(c.pings).figures();
    EXPECT_EQ(figures.lastRttMs, c.lastRttMs);
    EXPECT_DOUBLE_EQ(figures.meanRttMs, c.meanRttMs);
    EXPECT_DOUBLE_EQ(figures.jitterMs, c.jitterMs);
    EXPECT_DOUBLE_EQ(figures.lossShare, c.lossShare);
    EXPECT_EQ(figures.settled, c.settled);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkQualityFigures,
    ::testing::Values(FiguresCase{"NothingYet", {}, -1, 0, 0, 0, 0},
                      FiguresCase{"FirstPingStillOpenIsNoLoss", {"?"}, -1, 0, 0, 0, 0},
                      FiguresCase{"Steady", {"20", "20", "20"}, 20, 20, 0, 0, 3},
                      // Alternating 10 and 30 ms: every change is 20 ms.
                      FiguresCase{"Alternating", {"10", "30", "10", "30"}, 30, 20, 20, 0, 4},
                      // One of four lost; the lost one does not break the jitter chain.
                      FiguresCase{
                          "OneInFourLost", {"10", "30", "-", "30"}, 30, 70.0 / 3, 10, 0.25, 4},
                      FiguresCase{"NewestOpenNotCounted", {"10", "-", "?"}, 10, 10, 0, 0.5, 2},
                      FiguresCase{"AllLost", {"-", "-", "?"}, -1, 0, 0, 1, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LinkQuality, KeepsOnlyTheLastMinute) {
    // Sixty answered pings after thirty lost ones: the lost ones are gone.
    std::vector<std::string> pings(30, "-");
    for (int i = 0; i < 60; ++i)
        pings.push_back(std::to_string(i));
    const LinkQuality quality = play(pings);
    ASSERT_EQ(quality.size(), LinkQuality::kSamples);
    EXPECT_EQ(quality.at(0).rttMs, 0);
    EXPECT_EQ(quality.at(59).rttMs, 59);
    EXPECT_DOUBLE_EQ(quality.figures().lossShare, 0);
    EXPECT_FALSE(quality.at(60).answered);
}

TEST(LinkQuality, IgnoresAnswersWithoutAnOpenPing) {
    LinkQuality quality;
    quality.recordReply(pingTime(0));  // before any ping
    EXPECT_EQ(quality.size(), 0u);
    quality.recordProbe(pingTime(1));
    quality.recordReply(pingTime(1) - milliseconds(3));  // before its ping
    quality.recordReply(pingTime(1) + milliseconds(7));
    quality.recordReply(pingTime(1) + milliseconds(90));  // a duplicate answer
    EXPECT_EQ(quality.at(0).rttMs, 7);
}

TEST(LinkQuality, AnswerHeldPastTheNextPingClosesItsOwnPing) {
    // A host holding its answers back 700 ms, then 1.1 s: each answer lands
    // after the next ping went out and still belongs to its own ping.
    LinkQuality quality;
    quality.recordProbe(pingTime(0));
    quality.recordReply(pingTime(0) + milliseconds(700));
    quality.recordProbe(pingTime(1));
    quality.recordProbe(pingTime(2));
    quality.recordReply(pingTime(1) + milliseconds(1100));
    quality.recordProbe(pingTime(3));
    quality.recordReply(pingTime(2) + milliseconds(1100));
    ASSERT_EQ(quality.size(), 4u);
    EXPECT_EQ(quality.at(0).rttMs, 700);
    EXPECT_EQ(quality.at(1).rttMs, 1100);
    EXPECT_EQ(quality.at(2).rttMs, 1100);
    EXPECT_FALSE(quality.at(3).answered || quality.at(3).lost);
    const LinkQuality::Figures figures = quality.figures();
    EXPECT_EQ(figures.settled, 3u);
    EXPECT_DOUBLE_EQ(figures.lossShare, 0);
}

TEST(LinkQuality, UnansweredPingIsLostOnceANewerOneIsAnswered) {
    // Slow answers widen the allowance, so the lost one is not yet overdue
    // by time when the next answer shows that its own will not come.
    LinkQuality quality;
    quality.recordProbe(pingTime(0));
    quality.recordReply(pingTime(0) + milliseconds(700));
    quality.recordProbe(pingTime(1));
    quality.recordProbe(pingTime(2));
    EXPECT_FALSE(quality.at(1).lost);
    quality.recordReply(pingTime(2) + milliseconds(700));
    EXPECT_TRUE(quality.at(1).lost);
    EXPECT_EQ(quality.at(2).rttMs, 700);
    EXPECT_DOUBLE_EQ(quality.figures().lossShare, 1.0 / 3);
}

TEST(LinkQuality, PingWithoutAnswerIsLostOnceOverdue) {
    // 20 ms answers: past the allowance plus 20 ms nothing is expected, so
    // the next ping, a second later, settles it.
    LinkQuality quality;
    quality.recordProbe(pingTime(0));
    quality.recordReply(pingTime(0) + milliseconds(20));
    quality.recordProbe(pingTime(1));
    EXPECT_FALSE(quality.at(1).lost);
    quality.recordProbe(pingTime(1) + LinkQuality::kAnswerAllowance + milliseconds(20));
    EXPECT_FALSE(quality.at(1).lost);
    quality.recordProbe(pingTime(2));
    EXPECT_TRUE(quality.at(1).lost);
}

}  // namespace
}  // namespace brindle

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/link_quality.h"

namespace brindle {
namespace {

// One ping per word: its round trip in milliseconds, "-" for one never
// answered, "?" for the newest one still waiting for its answer.
LinkQuality play(const std::vector<std::string> &pings) {
    LinkQuality quality;
    for (const std::string &ping : pings) {
        quality.recordProbe();
        if (ping != "-" && ping != "?")
            quality.recordReply(std::atoi(ping.c_str()));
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
    quality.recordReply(5);  // before any ping
    EXPECT_EQ(quality.size(), 0u);
    quality.recordProbe();
    quality.recordReply(7);
    quality.recordReply(90);  // a duplicate answer
    quality.recordReply(-1);  // not a time
    EXPECT_EQ(quality.at(0).rttMs, 7);
}

}  // namespace
}  // namespace brindle

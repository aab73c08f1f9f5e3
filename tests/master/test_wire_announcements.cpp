// The host and join announcement texts.

#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "master/master_wire.h"

namespace {

using brindle::formatHostAnnouncement;
using brindle::formatJoinAnnouncement;
using brindle::kAnnouncementBufferSize;

const std::string kCode = "0123456789abcdef0123456789abcdef01234567";

struct HostCase {
    const char *name;
    std::string channel;
    std::string code;
    bool hidden;
    unsigned players;
    size_t capacity;
    std::string want;  // empty: not formatted
};

void PrintTo(const HostCase &c, std::ostream *os) {
    *os << c.name;
}

class HostAnnouncement : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostAnnouncement, FormatsWholeTextOrNothing) {
    const HostCase &c = GetParam();
    char buffer[kAnnouncementBufferSize + 8];
    std::memset(buffer, 'z', sizeof buffer);
    const size_t length = formatHostAnnouncement(buffer, c.capacity, c.channel.c_str(),
                                                 c.code.c_str(), c.hidden, c.players);
    EXPECT_EQ(length, c.want.size());
    EXPECT_EQ(std::string(buffer, length), c.want);
    // Nothing beyond the capacity is touched.
    EXPECT_EQ(std::string(buffer + c.capacity, sizeof buffer - c.capacity),
              std::string(sizeof buffer - c.capacity, 'z'));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostAnnouncement,
    ::testing::Values(HostCase{"ThreeClients", "#lan", kCode, false, 4, kAnnouncementBufferSize,
                               "host #lan " + kCode + " -public 1 -players 4"},
                      HostCase{"Hidden", "#lan", kCode, true, 4, kAnnouncementBufferSize,
                               "host #lan " + kCode + " -public 0 -players 4"},
                      HostCase{"NoClients", "#lan", kCode, false, 1, kAnnouncementBufferSize,
                               "host #lan " + kCode + " -public 1 -players 1"},
                      HostCase{"Longest", std::string(16, 'c'), std::string(42, 'f'), false,
                               4294967295u, kAnnouncementBufferSize,
                               "host " + std::string(16, 'c') + " " + std::string(42, 'f') +
                                   " -public 1 -players 4294967295"},
                      HostCase{"TooSmall", "#lan", kCode, false, 4, 20, ""},
                      HostCase{"NoRoomForTerminator", "#lan", "c", false, 1, 32, ""},
                      HostCase{"ExactFit", "#lan", "c", false, 1, 33,
                               "host #lan c -public 1 -players 1"},
                      HostCase{"NoRoomAtAll", "#lan", kCode, false, 1, 0, ""}),
    [](const ::testing::TestParamInfo<HostCase> &info) { return info.param.name; });

TEST(HostAnnouncement, LongestIs94Bytes) {
    char buffer[kAnnouncementBufferSize];
    EXPECT_EQ(formatHostAnnouncement(buffer, sizeof buffer, std::string(16, 'c').c_str(),
                                     std::string(42, 'f').c_str(), true, 4294967295u),
              94u);
    EXPECT_EQ(formatHostAnnouncement(buffer, sizeof buffer, nullptr, "c", true, 1), 0u);
}

struct JoinCase {
    const char *name;
    std::string text;
    std::string want;
};

void PrintTo(const JoinCase &c, std::ostream *os) {
    *os << c.name;
}

class JoinAnnouncement : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinAnnouncement, SendsWholeTextOrNothing) {
    const JoinCase &c = GetParam();
    char buffer[kAnnouncementBufferSize + 8];
    std::memset(buffer, 'z', sizeof buffer);
    const size_t length = formatJoinAnnouncement(buffer, kAnnouncementBufferSize, c.text.c_str());
    EXPECT_EQ(std::string(buffer, length), c.want);
    EXPECT_EQ(std::string(buffer + kAnnouncementBufferSize, 8), std::string(8, 'z'));
}

INSTANTIATE_TEST_SUITE_P(
    Table, JoinAnnouncement,
    ::testing::Values(JoinCase{"Channel", "#lan", "join #lan"},
                      JoinCase{"Address", "192.0.2.10", "join 192.0.2.10"},
                      JoinCase{"Empty", "", "join "},
                      JoinCase{"Longest", std::string(250, 'a'), "join " + std::string(250, 'a')},
                      JoinCase{"OneTooLong", std::string(251, 'a'), ""},
                      JoinCase{"AddressFieldMaximum", std::string(255, 'a'), ""}),
    [](const ::testing::TestParamInfo<JoinCase> &info) { return info.param.name; });

TEST(JoinAnnouncement, ByteCounts) {
    char buffer[kAnnouncementBufferSize];
    EXPECT_EQ(formatJoinAnnouncement(buffer, sizeof buffer, "#lan"), 9u);
    EXPECT_EQ(formatJoinAnnouncement(buffer, sizeof buffer, "192.0.2.10"), 15u);
    EXPECT_EQ(formatJoinAnnouncement(buffer, sizeof buffer, nullptr), 0u);
}

}  // namespace

// Row texts and colours of the console and peer lists, as both front ends
// show them.

#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "app/core/list_rows.h"
#include "common/net/socket_address.h"
#include "tunnel/mac_address.h"

namespace brindle {
namespace {

// One peer row: the arguments peerRowText takes and the line it must give. A latency of -1 shows
// as "- ms" and 0 as "<1 ms". consoles is the count in the last parentheses.
struct RowCase {
    const char *name;
    const char *nickname;
    const char *host;  // numeric; null leaves the address unset
    uint16_t port;
    int32_t latencyMs;
    size_t consoles;
    // With connectMode, index 0 is the host. A named peer there gets '@', and a named peer at any
    // other index, or at any index when hosting, gets '~'.
    size_t index;
    bool connectMode;
    const char *want;
};

class PeerRowText : public ::testing::TestWithParam<RowCase> {};

// A null or empty nickname shows the address instead: IPv6 in brackets, IPv4-mapped IPv6 as plain
// IPv4, and an unset address as an empty host and port around the colon.
TEST_P(PeerRowText, MatchesTheListFormat) {
    const RowCase &c = GetParam();
    const SocketAddress address =
        c.host != nullptr ? SocketAddress::fromNumeric(c.host, c.port) : SocketAddress();
    // A host string that fails to parse would quietly turn the case into the unset-address row, so
    // the assert stops it and prints the host.
    ASSERT_TRUE(c.host == nullptr || address.isSet()) << c.host;
    EXPECT_EQ(peerRowText(c.nickname, address, c.latencyMs, c.consoles, c.index, c.connectMode)
                  .toStdString(),
              c.want);
}

// Nickname bytes are mapped one by one. The 0xA0-and-up bytes turn into their two-byte UTF-8
// forms, and each control, DEL or C1 byte turns into one fixed three-byte sequence, so line breaks
// and escapes never pass through. A 16-byte nickname is shown whole.
INSTANTIATE_TEST_SUITE_P(
    Rows, PeerRowText,
    ::testing::Values(
        RowCase{"Ipv4Unmeasured", "", "192.0.2.7", 5000, -1, 0, 0, false,
                "192.0.2.7:5000 (- ms) (0)"},
        RowCase{"Ipv4MappedLikeIpv4", "", "::ffff:192.0.2.7", 5000, -1, 0, 0, false,
                "192.0.2.7:5000 (- ms) (0)"},
        RowCase{"Ipv6Bracketed", "", "2001:db8::5", 5000, 12, 2, 1, false,
                "[2001:db8::5]:5000 (12 ms) (2)"},
        RowCase{"Ipv6Loopback", "", "::1", 65535, 0, 1, 0, true, "[::1]:65535 (<1 ms) (1)"},
        RowCase{"UnderOneMillisecond", "", "10.0.0.1", 1, 0, 0, 3, false, "10.0.0.1:1 (<1 ms) (0)"},
        RowCase{"HostOfAClientGetsAt", "Sam", "192.0.2.7", 5000, 40, 3, 0, true,
                "@Sam (40 ms) (3)"},
        RowCase{"OtherPeerOfAClientGetsTilde", "Kim", "192.0.2.8", 5000, 40, 0, 1, true,
                "~Kim (40 ms) (0)"},
        RowCase{"EveryPeerOfAHostGetsTilde", "Sam", "192.0.2.7", 5000, 40, 0, 0, false,
                "~Sam (40 ms) (0)"},
        RowCase{"SixteenByteNickname", "ABCDEFGHIJKLMNOP", "::1", 5000, -1, 0, 2, false,
                "~ABCDEFGHIJKLMNOP (- ms) (0)"},
        RowCase{"Latin1Nickname", "Jos\xe9", "::1", 5000, -1, 0, 0, false,
                "~Jos\xc3\xa9 (- ms) (0)"},
        // A stranger's escape sequences never reach the terminal or the list.
        RowCase{"EscapeSequenceNickname", "\x1b]0;pwn\x07\x1b[2J", "::1", 5000, -1, 0, 0, false,
                "~\xef\xbf\xbd]0;pwn\xef\xbf\xbd\xef\xbf\xbd[2J (- ms) (0)"},
        RowCase{"DeleteAndC1Nickname",
                "a\x7f"
                "b\x9b"
                "c\x85"
                "d\xa0",
                "::1", 5000, -1, 0, 0, false,
                "~a\xef\xbf\xbd"
                "b\xef\xbf\xbd"
                "c\xef\xbf\xbd"
                "d\xc2\xa0 (- ms) (0)"},
        RowCase{"LineBreakNickname", "x\ny\rz\t", "::1", 5000, -1, 0, 0, false,
                "~x\xef\xbf\xbdy\xef\xbf\xbdz\xef\xbf\xbd (- ms) (0)"},
        RowCase{"NullNicknameShowsAddress", nullptr, "192.0.2.9", 7, 250, 0, 0, true,
                "192.0.2.9:7 (250 ms) (0)"},
        RowCase{"UnsetAddressShowsEmptyParts", "", nullptr, 0, -1, 0, 0, false, ": (- ms) (0)"}),
    [](const auto &info) { return std::string(info.param.name); });

struct ColourCase {
    int32_t latencyMs;
    RowColour want;
};

class PingColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(PingColour, FollowsTheLatencyBands) {
    const RowColour got = pingColour(GetParam().latencyMs);
    // The channels are cast to int so a mismatch prints as numbers.
    EXPECT_EQ(got, GetParam().want)
        << "got " << int(got.red) << "," << int(got.green) << "," << int(got.blue);
}

// -1 is (0,0,0). 0 to 30 give (0,0,226) and 31 to 60 give (0,112,0). From 61, red climbs to 226 by
// 128 while green falls to 0 by 250. From 250 up to INT32_MAX the colour stays (226,0,0), so the
// largest value cannot overflow a band.
INSTANTIATE_TEST_SUITE_P(
    Bands, PingColour,
    ::testing::Values(ColourCase{-1, {0, 0, 0}}, ColourCase{0, {0, 0, 226}},
                      ColourCase{30, {0, 0, 226}}, ColourCase{31, {0, 112, 0}},
                      ColourCase{60, {0, 112, 0}}, ColourCase{61, {108, 168, 0}},
                      ColourCase{100, {177, 133, 0}}, ColourCase{128, {226, 108, 0}},
                      ColourCase{250, {226, 0, 0}}, ColourCase{5000, {226, 0, 0}},
                      ColourCase{INT32_MAX, {226, 0, 0}}));

// The same markers the row text uses, without the " ms" unit.
TEST(PingText, MarksUnmeasuredAndSubMillisecond) {
    EXPECT_EQ(pingText(-1).toStdString(), "-");
    EXPECT_EQ(pingText(0).toStdString(), "<1");
    EXPECT_EQ(pingText(1).toStdString(), "1");
    EXPECT_EQ(pingText(499).toStdString(), "499");
}

// Each byte becomes two upper-case hex digits with its leading zero kept: 0x00 gives "00" and 0x0d
// gives "0D".
TEST(FormatMac, UpperCaseHexWithColons) {
    const uint8_t bytes[6] = {0x00, 0x0d, 0x3a, 0xff, 0x10, 0xab};
    EXPECT_EQ(formatMac(MacAddress::fromBytes(bytes)).toStdString(), "00:0D:3A:FF:10:AB");
    EXPECT_EQ(formatMac(MacAddress{}).toStdString(), "00:00:00:00:00:00");
}

}  // namespace
}  // namespace brindle

// The pure parsers and formatters of brindle-master, fed bytes directly.

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "address_text.h"
#include "announcement.h"
#include "request.h"
#include "server_options.h"
#include "socket_addresses.h"

namespace brindle::server {
namespace {

// The byte parsers take uint8_t pointers; the result points into text and is valid only while that
// string lives.
const uint8_t *bytes(const std::string &text) {
    return reinterpret_cast<const uint8_t *>(text.data());
}

// length is the line's length without its end marker and is checked only when want is Complete.
struct LineCase {
    const char *name;
    std::string data;
    LineStatus want;
    size_t length;
};

class ScanLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ScanLineTest, FindsTheLineEnd) {
    const LineScan scan = scanRequestLine(bytes(GetParam().data), GetParam().data.size());
    EXPECT_EQ(scan.status, GetParam().want);
    if (scan.status == LineStatus::Complete) {
        EXPECT_EQ(scan.length, GetParam().length);
    }
}

// A CR, an LF or a CRLF ends a line and is not counted. 255 bytes and then an end fit; 256 bytes
// with no end, or with the end after them, are TooLong, so at most 255 bytes may come before the
// end.
INSTANTIATE_TEST_SUITE_P(
    Parts, ScanLineTest,
    ::testing::Values(LineCase{"CrLf", "get-ip\r\n", LineStatus::Complete, 6},
                      LineCase{"LoneLf", "get-ip\n", LineStatus::Complete, 6},
                      LineCase{"LoneCr", "get-ip\r", LineStatus::Complete, 6},
                      LineCase{"EmptyLine", "\r\n", LineStatus::Complete, 0},
                      LineCase{"Nothing", "", LineStatus::Incomplete, 0},
                      LineCase{"HalfLine", "get-", LineStatus::Incomplete, 0},
                      LineCase{"EndAtLastPlace", std::string(255, 'a') + "\n", LineStatus::Complete,
                               255},
                      LineCase{"NoEndInPlace", std::string(256, 'a'), LineStatus::TooLong, 0},
                      LineCase{"EndTooLate", std::string(256, 'a') + "\n", LineStatus::TooLong, 0}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return info.param.name; });

// channel and code are compared only when valid is true; invalid cases leave them empty.
struct RequestCase {
    const char *name;
    std::string line;
    RequestKind kind;
    bool valid;
    const char *channel;
    const char *code;
};

class ParseRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequestTest, SplitsWordAndArguments) {
    const RequestCase &c = GetParam();
    const Request request = parseRequest(c.line);
    EXPECT_EQ(request.kind, c.kind);
    // kind is checked even when the arguments are bad, so a known word with broken arguments keeps
    // its kind.
    EXPECT_EQ(request.argumentsValid, c.valid);
    if (c.valid) {
        EXPECT_EQ(request.channel, c.channel);
        EXPECT_EQ(request.code, c.code);
    }
}

using K = RequestKind;
// The word must be lowercase and exact, with fields split by one blank and no trailing blank.
// Verify takes an empty code, lookup keeps the name's case, and a 17-character name ("#" and 16
// letters), a ';', a control byte or a zero byte make the request invalid.
INSTANTIATE_TEST_SUITE_P(
    Parts, ParseRequestTest,
    ::testing::Values(
        RequestCase{"Lease", "lease-channel #lan abc", K::LeaseChannel, true, "#lan", "abc"},
        RequestCase{"VerifyEmptyCode", "verify-channel #lan ", K::VerifyChannel, true, "#lan", ""},
        RequestCase{"Lookup", "lookup-channel #Lan", K::LookupChannel, true, "#Lan", ""},
        RequestCase{"GetIp", "get-ip", K::GetIp, true, "", ""},
        RequestCase{"List", "list-channels", K::ListChannels, true, "", ""},
        RequestCase{"LeaseMissingCode", "lease-channel #lan", K::LeaseChannel, false, "", ""},
        RequestCase{"LeaseExtraField", "lease-channel #lan abc d", K::LeaseChannel, false, "", ""},
        RequestCase{"LeaseDoubleBlank", "lease-channel  #lan abc", K::LeaseChannel, false, "", ""},
        RequestCase{"LookupNameOf17", "lookup-channel #abcdefghijklmnop", K::LookupChannel, false,
                    "", ""},
        RequestCase{"LookupNameWithSemicolon", "lookup-channel #a;b", K::LookupChannel, false, "",
                    ""},
        RequestCase{"LookupNameWithControl", "lookup-channel #a\x01", K::LookupChannel, false, "",
                    ""},
        RequestCase{"GetIpTrailingBlank", "get-ip ", K::GetIp, false, "", ""},
        RequestCase{"WordInCapitals", "GET-IP", K::Unknown, false, "", ""},
        RequestCase{"Empty", "", K::Unknown, false, "", ""},
        RequestCase{"ZeroByte", std::string("get-ip\0", 7), K::Unknown, false, "", ""}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return info.param.name; });

// 40 characters, the same code length the ownership tests use.
const std::string kCode40(40, 'f');

struct HostCase {
    const char *name;
    std::string datagram;
    bool valid;
    bool isPublic;
    uint32_t players;
};

class ParseHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(ParseHostTest, AcceptsOnlyTheExactForm) {
    const HostCase &c = GetParam();
    const auto announcement = parseHostAnnouncement(bytes(c.datagram), c.datagram.size());
    // ASSERT rather than EXPECT, so the field checks never read an empty optional.
    ASSERT_EQ(announcement.has_value(), c.valid);
    if (c.valid) {
        EXPECT_EQ(announcement->channel, "#lan");
        EXPECT_EQ(announcement->code, kCode40);
        EXPECT_EQ(announcement->isPublic, c.isPublic);
        EXPECT_EQ(announcement->players, c.players);
    }
}

// -public takes only 0 or 1; -players is unsigned decimal up to 4294967295, the largest uint32_t,
// so 4294967296, a sign or no digits fail. Fields come in this order only, with no trailing blank
// or zero byte. Every valid case uses "#lan" and kCode40 because the test checks those values.
INSTANTIATE_TEST_SUITE_P(
    Parts, ParseHostTest,
    ::testing::Values(
        HostCase{"Public", "host #lan " + kCode40 + " -public 1 -players 4", true, true, 4},
        HostCase{"Hidden", "host #lan " + kCode40 + " -public 0 -players 1", true, false, 1},
        HostCase{"MostPlayers", "host #lan " + kCode40 + " -public 1 -players 4294967295", true,
                 true, 4294967295u},
        HostCase{"TooManyPlayers", "host #lan " + kCode40 + " -public 1 -players 4294967296", false,
                 false, 0},
        HostCase{"NegativePlayers", "host #lan " + kCode40 + " -public 1 -players -1", false, false,
                 0},
        HostCase{"NoPlayers", "host #lan " + kCode40 + " -public 1 -players ", false, false, 0},
        HostCase{"FlagTwo", "host #lan " + kCode40 + " -public 2 -players 1", false, false, 0},
        HostCase{"EmptyCode", "host #lan  -public 1 -players 1", false, false, 0},
        HostCase{"TrailingBlank", "host #lan " + kCode40 + " -public 1 -players 1 ", false, false,
                 0},
        HostCase{"TrailingZeroByte",
                 "host #lan " + kCode40 + " -public 1 -players 1" + std::string(1, '\0'), false,
                 false, 0},
        HostCase{"FieldsSwapped", "host #lan " + kCode40 + " -players 1 -public 1", false, false,
                 0},
        HostCase{"NameOf17", "host #abcdefghijklmnop " + kCode40 + " -public 1 -players 1", false,
                 false, 0},
        HostCase{"Truncated", "host #lan", false, false, 0}),
    [](const ::testing::TestParamInfo<HostCase> &info) { return info.param.name; });

// want is the channel named, or nullopt when the datagram names none.
struct JoinCase {
    const char *name;
    std::string datagram;
    std::optional<std::string> want;
};

class ParseJoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ParseJoinTest, GivesChannelNamesOnly) {
    const JoinCase &c = GetParam();
    EXPECT_EQ(parseJoinAnnouncement(bytes(c.datagram), c.datagram.size()), c.want);
}

// Only text after "join " that starts with '#' or '$' comes back; an address, a missing blank,
// nothing after the tag or a 250-character name give nothing.
INSTANTIATE_TEST_SUITE_P(
    Parts, ParseJoinTest,
    ::testing::Values(JoinCase{"Channel", "join #lan", std::string("#lan")},
                      JoinCase{"DollarChannel", "join $lan", std::string("$lan")},
                      JoinCase{"HostAddress", "join 192.0.2.10:5000 now", std::nullopt},
                      JoinCase{"NothingAfterTag", "join ", std::nullopt},
                      JoinCase{"NoBlank", "join#lan", std::nullopt},
                      JoinCase{"LongText", "join #" + std::string(249, 'a'), std::nullopt},
                      JoinCase{"TooLongForAnyClient", "join " + std::string(300, 'a'),
                               std::nullopt}),
    [](const ::testing::TestParamInfo<JoinCase> &info) { return info.param.name; });

// A mapped IPv6 address prints as dotted IPv4, other IPv6 addresses as written; formatEndpoint
// brackets IPv6 before ":port", and an AF_UNIX family gives an empty string.
TEST(AddressTextTest, ShowsMappedAddressesAsDottedIpv4) {
    EXPECT_EQ(formatBnat(ipv4("203.0.113.7", 40123)), "bnat203.0.113.7 40123");
    EXPECT_EQ(formatBnat(ipv6("::ffff:203.0.113.7", 40123)), "bnat203.0.113.7 40123");
    EXPECT_EQ(formatBnat(ipv6("2001:db8::7", 1)), "bnat2001:db8::7 1");
    EXPECT_EQ(formatEndpoint(ipv6("2001:db8::7", 5555)), "[2001:db8::7]:5555");
    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    EXPECT_EQ(formatAddressText(unknown), "");
}

TEST(AddressTextTest, SourceKeyJoinsMappedAndPlainIpv4AndWholeIpv6Prefixes) {
    // The port plays no part, and a mapped address keys the same as the plain IPv4 one.
    EXPECT_EQ(sourceKey(ipv4("198.51.100.1", 1)), sourceKey(ipv6("::ffff:198.51.100.1", 2)));
    EXPECT_NE(sourceKey(ipv4("198.51.100.1", 1)), sourceKey(ipv4("198.51.100.2", 1)));
    // A subscriber's whole /56 is one source.
    EXPECT_EQ(sourceKey(ipv6("2001:db8:0:1::1", 1)), sourceKey(ipv6("2001:db8:0:1::2", 1)));
    EXPECT_EQ(sourceKey(ipv6("2001:db8:0:1::1", 1)), sourceKey(ipv6("2001:db8:0:ff::1", 1)));
    EXPECT_NE(sourceKey(ipv6("2001:db8:0:1::1", 1)), sourceKey(ipv6("2001:db8:0:100::1", 1)));
}

// want is nullopt for every text that must be refused.
struct DurationCase {
    const char *text;
    std::optional<std::chrono::milliseconds> want;
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, ReadsNumberAndUnit) {
    EXPECT_EQ(parseDuration(GetParam().text), GetParam().want);
}

using std::chrono::milliseconds;
// A bare number counts as seconds, so "30" gives 30000 ms; ms, s, m, h and d are the units. 30d is
// 30*86400000 = 2592000000 ms, too large for a 32-bit int. Zero, signs, fractions and unknown
// units fail, and so does 4000d, although it fits in 64 bits; 20 nines are beyond even an unsigned
// 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Parts, DurationTest,
    ::testing::Values(
        DurationCase{"30", milliseconds(30000)}, DurationCase{"250ms", milliseconds(250)},
        DurationCase{"2s", milliseconds(2000)}, DurationCase{"5m", milliseconds(300000)},
        DurationCase{"1h", milliseconds(3600000)}, DurationCase{"30d", milliseconds(2592000000LL)},
        DurationCase{"0", std::nullopt}, DurationCase{"0s", std::nullopt},
        DurationCase{"", std::nullopt}, DurationCase{"s", std::nullopt},
        DurationCase{"-1", std::nullopt}, DurationCase{"1.5s", std::nullopt},
        DurationCase{"5x", std::nullopt}, DurationCase{"4000d", std::nullopt},
        DurationCase{"99999999999999999999", std::nullopt}));

}  // namespace
}  // namespace brindle::server

/*
 * Table-driven tests pin down how a "bnat" datagram is parsed and which address it leads to. The
 * ParseBnat cases hand each datagram's raw bytes to parseBnat and check whether it is accepted,
 * and if so which host and port come out. A separate test shows that null data is rejected. The
 * BnatTarget cases wrap a host text in a BnatRequest with port 4321 and check which numeric host
 * bnatTarget gives for a socket of the given family, or that it gives none. No state is shared
 * between cases.
 */
#include <optional>
#include <string>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tunnel/bnat_request.h"

namespace brindle {
namespace {

// One table row. accepted says whether parseBnat must return a value; host and port are compared
// only for accepted rows, so rejected rows carry "" and 0 as filler.
struct BnatCase {
    const char *name;
    std::string datagram;
    bool accepted;
    std::string host;
    uint16_t port;
};

class ParseBnat : public ::testing::TestWithParam<BnatCase> {};

TEST_P(ParseBnat, AcceptsOnlyTheSpecifiedForm) {
    const BnatCase &c = GetParam();
    // The datagram is passed with size() rather than as a C string, so rows with an embedded zero
    // byte reach the parser whole.
    const auto *data = reinterpret_cast<const uint8_t *>(c.datagram.data());
    const auto request = parseBnat(data, c.datagram.size());
    // ASSERT rather than EXPECT, so a wrong rejection stops the test before the empty optional is
    // dereferenced.
    ASSERT_EQ(request.has_value(), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(request->host, c.host);
        EXPECT_EQ(request->port, c.port);
    }
}

// These lengths sit on either side of the scan limit. With 63 host bytes the space is the 64th
// byte after the four-byte tag and is still found; with 64 host bytes no space falls within those
// 64 bytes, so the datagram is rejected.
const std::string k63(63, 'h');
const std::string k64(64, 'h');

// The rows show that text after the port is ignored and that blanks before the port are skipped.
// An empty host text is accepted. The port needs at least one digit, no sign, and a value from 1
// to 65535; an overlong digit run is rejected, not wrapped into range. A zero byte before the
// space rejects the datagram, while one inside the port ends it: "12\0" followed by "3" (10 bytes)
// gives port 12. The literal is split so that "\0" and "3" are not read as one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseBnat,
    ::testing::Values(
        BnatCase{"Plain", "bnat203.0.113.7 5000", true, "203.0.113.7", 5000},
        BnatCase{"TrailingTextIgnored", "bnat203.0.113.7 5000\r\nextra", true, "203.0.113.7", 5000},
        BnatCase{"LowestPort", "bnath 1", true, "h", 1},
        BnatCase{"HighestPort", "bnath 65535", true, "h", 65535},
        BnatCase{"BlanksBeforePort", "bnath   42", true, "h", 42},
        BnatCase{"SpaceAtLastScannedByte", "bnat" + k63 + " 9", true, k63, 9},
        BnatCase{"EmptyHostText", "bnat  77", true, "", 77},
        BnatCase{"NoSpaceWithin64", "bnat" + k64 + " 9", false, "", 0},
        BnatCase{"ZeroByteBeforeSpace", std::string("bnat127.0\0.1 9", 14), false, "", 0},
        BnatCase{"ZeroByteEndsPort",
                 std::string("bnath 12\0"
                             "3",
                             10),
                 true, "h", 12},
        BnatCase{"EndBeforeSpace", "bnat127.0.0.1", false, "", 0},
        BnatCase{"TagOnly", "bnat", false, "", 0}, BnatCase{"PortZero", "bnath 0", false, "", 0},
        BnatCase{"Port65536", "bnath 65536", false, "", 0},
        BnatCase{"HugePortNoOverflow", "bnath 99999999999999999999999", false, "", 0},
        BnatCase{"NoDigits", "bnath x5", false, "", 0},
        BnatCase{"NothingAfterSpace", "bnath ", false, "", 0},
        BnatCase{"NegativePort", "bnath -5", false, "", 0},
        BnatCase{"OtherTag", "nick h 5", false, "", 0}, BnatCase{"Short", "bn", false, "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A null pointer with a nonzero length must give no request rather than be read.
TEST(ParseBnatInput, NullDataIsRejected) {
    EXPECT_FALSE(parseBnat(nullptr, 10).has_value());
}

// Where the opening goes: numeric unicast addresses only, never a name to
// look up.
struct TargetCase {
    const char *name;
    std::string host;
    // The family of the socket the opening will be sent from. An IPv4 host for an AF_INET6 socket
    // comes back in its ::ffff: mapped form, while an IPv6 host for an AF_INET socket gives no
    // target.
    int socketFamily;
    const char *expected;  // numeric host of the target; null for none
};

class BnatTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(BnatTarget, TakesNumericAddressesInTheSocketsFamily) {
    const TargetCase &c = GetParam();
    const std::optional<SocketAddress> target =
        bnatTarget(BnatRequest{c.host, 4321}, c.socketFamily);
    // A null expected means the row must give no target at all.
    ASSERT_EQ(target.has_value(), c.expected != nullptr);
    if (target) {
        EXPECT_EQ(target->numericHost(), c.expected);
        EXPECT_EQ(target->port(), 4321);
    }
}

// The rows reject host names, including ones that start like an IPv4 address, the short form
// 127.1, empty text and a trailing blank. They also reject unspecified, broadcast, multicast and
// loopback addresses in every form shown, including anywhere in 127.x and IPv4-mapped IPv6. Only
// the mapped unicast address passes, unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, BnatTarget,
    ::testing::Values(
        TargetCase{"Ipv4ForIpv6Socket", "203.0.113.7", AF_INET6, "::ffff:203.0.113.7"},
        TargetCase{"Ipv4ForIpv4Socket", "203.0.113.7", AF_INET, "203.0.113.7"},
        TargetCase{"Ipv6ForIpv6Socket", "2001:db8::7", AF_INET6, "2001:db8::7"},
        TargetCase{"Ipv6ForIpv4Socket", "2001:db8::7", AF_INET, nullptr},
        TargetCase{"HostName", "localhost", AF_INET6, nullptr},
        TargetCase{"NameThatLooksNumeric", "203.0.113.7.example", AF_INET6, nullptr},
        TargetCase{"ShortIpv4Form", "127.1", AF_INET6, nullptr},
        TargetCase{"Empty", "", AF_INET6, nullptr},
        TargetCase{"TrailingBlank", "203.0.113.7 ", AF_INET6, nullptr},
        TargetCase{"UnspecifiedIpv4", "0.0.0.0", AF_INET6, nullptr},
        TargetCase{"UnspecifiedIpv6", "::0", AF_INET6, nullptr},
        TargetCase{"BroadcastIpv4", "255.255.255.255", AF_INET, nullptr},
        TargetCase{"MulticastIpv4", "224.0.0.1", AF_INET6, nullptr},
        TargetCase{"MulticastIpv6", "ff02::1", AF_INET6, nullptr},
        TargetCase{"LoopbackIpv4", "127.0.0.1", AF_INET6, nullptr},
        TargetCase{"LoopbackIpv4ElsewhereInItsNetwork", "127.8.9.10", AF_INET, nullptr},
        TargetCase{"LoopbackIpv6", "::1", AF_INET6, nullptr},
        TargetCase{"MappedLoopback", "::ffff:127.0.0.1", AF_INET6, nullptr},
        TargetCase{"MappedUnspecified", "::ffff:0.0.0.0", AF_INET6, nullptr},
        TargetCase{"MappedBroadcast", "::ffff:255.255.255.255", AF_INET6, nullptr},
        TargetCase{"MappedMulticast", "::ffff:239.1.2.3", AF_INET6, nullptr},
        TargetCase{"MappedUnicastPasses", "::ffff:203.0.113.7", AF_INET6, "::ffff:203.0.113.7"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindle

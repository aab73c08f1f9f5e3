/*
 * Table-driven tests check which "udp:" endpoint texts parseEndpointSpec accepts and which bind
 * and peer addresses it yields for each. Every SpecCase row pairs one text with its expected
 * outcome, and the row's name becomes the test's name. A second suite checks isLearnableAddress on
 * both sides of each IPv4 and IPv6 range, trying every address also in its IPv4-mapped IPv6 form.
 */
#include "tunnel/endpoint_spec.h"

#include <ostream>
#include <string>

#include <netinet/in.h>

#include <gtest/gtest.h>

namespace brindle {
namespace {

// One row of the parsing table; on rows with valid false the address fields are never read, since
// the test returns right after the presence check.
struct SpecCase {
    const char *name;
    const char *text;
    bool valid;
    const char *bindHost;  // numeric text of the bound address
    uint16_t bindPort;
    const char *peerHost;  // null: no fixed peer
    uint16_t peerPort;
};

// Names the case in test names, which stay the same from build to build.
void PrintTo(const SpecCase &c, std::ostream *os) {
    *os << c.name;
}

class EndpointSpecTest : public ::testing::TestWithParam<SpecCase> {};

TEST_P(EndpointSpecTest, ParsesOnlyTheEndpointForms) {
    const SpecCase &c = GetParam();
    const std::optional<EndpointSpec> spec = parseEndpointSpec(c.text);
    // ASSERT rather than EXPECT, so that the dereferences below never run on an empty optional;
    // streaming the text names the failing input.
    ASSERT_EQ(spec.has_value(), c.valid) << c.text;
    if (!c.valid)
        return;
    EXPECT_EQ(spec->bind.numericHost(), c.bindHost);
    EXPECT_EQ(spec->bind.port(), c.bindPort);
    // A null peerHost means the text named no peer, so the peer must stay unset; otherwise its
    // host, port and family are all checked.
    if (c.peerHost == nullptr) {
        EXPECT_FALSE(spec->peer.isSet());
    } else {
        EXPECT_EQ(spec->peer.numericHost(), c.peerHost);
        EXPECT_EQ(spec->peer.port(), c.peerPort);
        EXPECT_EQ(spec->peer.family(), spec->bind.family());
    }
}

// The last argument names each instance after its row, so every name in the table must be unique
// and usable as a test name.
INSTANTIATE_TEST_SUITE_P(
    Forms, EndpointSpecTest,
    ::testing::Values(
        SpecCase{"PortAloneBindsLoopback", "udp:9968", true, "127.0.0.1", 9968, nullptr, 0},
        SpecCase{"AddressAndPort", "udp:192.168.1.20:9968", true, "192.168.1.20", 9968, nullptr, 0},
        SpecCase{"AnyIpv4", "udp:0.0.0.0:1", true, "0.0.0.0", 1, nullptr, 0},
        SpecCase{"Ipv6InBrackets", "udp:[::1]:65535", true, "::1", 65535, nullptr, 0},
        SpecCase{"PeerIpv4", "udp:9968,peer=127.0.0.1:9969", true, "127.0.0.1", 9968, "127.0.0.1",
                 9969},
        SpecCase{"PeerIpv6", "udp:[::]:9968,peer=[fd00::5]:9000", true, "::", 9968, "fd00::5",
                 9000},
        SpecCase{"Ipv4PeerOnIpv6BindIsMapped", "udp:[::]:9968,peer=10.0.0.5:9000", true, "::", 9968,
                 "::ffff:10.0.0.5", 9000},
        SpecCase{"NoPrefix", "9968", false, "", 0, nullptr, 0},
        SpecCase{"PrefixOnly", "udp:", false, "", 0, nullptr, 0},
        SpecCase{"PortZero", "udp:0", false, "", 0, nullptr, 0},
        SpecCase{"PortTooLarge", "udp:65536", false, "", 0, nullptr, 0},
        SpecCase{"PortWithSign", "udp:+80", false, "", 0, nullptr, 0},
        SpecCase{"PortWithBlank", "udp: 80", false, "", 0, nullptr, 0},
        SpecCase{"AddressWithoutPort", "udp:127.0.0.1", false, "", 0, nullptr, 0},
        SpecCase{"EmptyPort", "udp:127.0.0.1:", false, "", 0, nullptr, 0},
        SpecCase{"HostName", "udp:localhost:9968", false, "", 0, nullptr, 0},
        SpecCase{"Ipv6WithoutBrackets", "udp:::1:9968", false, "", 0, nullptr, 0},
        SpecCase{"Ipv4InBrackets", "udp:[127.0.0.1]:9968", false, "", 0, nullptr, 0},
        SpecCase{"UnclosedBracket", "udp:[::1:9968", false, "", 0, nullptr, 0},
        SpecCase{"BracketWithoutPort", "udp:[::1]", false, "", 0, nullptr, 0},
        SpecCase{"UnknownOption", "udp:9968,bind=1", false, "", 0, nullptr, 0},
        SpecCase{"EmptyPeer", "udp:9968,peer=", false, "", 0, nullptr, 0},
        SpecCase{"PeerWithoutPort", "udp:9968,peer=127.0.0.1", false, "", 0, nullptr, 0},
        SpecCase{"PeerBarePort", "udp:9968,peer=9969", false, "", 0, nullptr, 0},
        SpecCase{"TwoPeers", "udp:9968,peer=127.0.0.1:1,peer=127.0.0.1:2", false, "", 0, nullptr,
                 0},
        SpecCase{"Ipv6PeerOnIpv4Bind", "udp:9968,peer=[::1]:9969", false, "", 0, nullptr, 0}),
    [](const ::testing::TestParamInfo<SpecCase> &info) { return std::string(info.param.name); });

// A peer of 300 digits pushes the text far past any accepted length, and a null pointer also
// yields no value.
TEST(EndpointSpec, RefusesTextLongerThanAnInterfaceName) {
    const std::string longText = "udp:9968,peer=" + std::string(300, '1');
    EXPECT_FALSE(parseEndpointSpec(longText.c_str()).has_value());
    EXPECT_FALSE(parseEndpointSpec(nullptr).has_value());
}

// One address to judge and whether it should count as learnable.
struct LearnableCase {
    const char *address;
    bool learnable;
};

void PrintTo(const LearnableCase &c, std::ostream *os) {
    *os << c.address;
}

class LearnableAddressTest : public ::testing::TestWithParam<LearnableCase> {};

// Port 9000 is arbitrary; the ASSERT makes sure fromNumeric accepted the text before the verdict
// is compared.
TEST_P(LearnableAddressTest, OnlyLoopbackPrivateAndLinkLocalAreLearnable) {
    const SocketAddress address = SocketAddress::fromNumeric(GetParam().address, 9000);
    ASSERT_TRUE(address.isSet()) << GetParam().address;
    EXPECT_EQ(isLearnableAddress(address), GetParam().learnable) << GetParam().address;
    // The mapped form must give the same verdict, so an IPv4 source seen through an IPv6 socket is
    // judged like the plain address.
    EXPECT_EQ(isLearnableAddress(address.mappedToIpv6()), GetParam().learnable)
        << GetParam().address << " mapped";
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, LearnableAddressTest,
    ::testing::Values(LearnableCase{"127.0.0.1", true}, LearnableCase{"127.255.0.9", true},
                      LearnableCase{"10.0.0.1", true}, LearnableCase{"10.255.255.255", true},
                      LearnableCase{"172.16.0.1", true}, LearnableCase{"172.31.255.254", true},
                      LearnableCase{"172.15.255.255", false}, LearnableCase{"172.32.0.1", false},
                      LearnableCase{"192.168.0.1", true}, LearnableCase{"192.169.0.1", false},
                      LearnableCase{"169.254.3.4", true}, LearnableCase{"11.0.0.1", false},
                      LearnableCase{"198.51.100.7", false}, LearnableCase{"0.0.0.0", false},
                      LearnableCase{"255.255.255.255", false}, LearnableCase{"::1", true},
                      LearnableCase{"fd12:3456::1", true}, LearnableCase{"fc00::1", true},
                      LearnableCase{"fe80::1", true}, LearnableCase{"febf::1", true},
                      LearnableCase{"fec0::1", false}, LearnableCase{"2001:db8::1", false},
                      LearnableCase{"::", false}, LearnableCase{"::2", false},
                      LearnableCase{"ff02::1", false}));

}  // namespace
}  // namespace brindle

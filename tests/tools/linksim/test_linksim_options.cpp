/*
 * Tests parseLinksimOptions, which turns an argument list into LinksimOptions or, on refusal,
 * returns nothing and writes a reason into error. The cases cover one list with every option, a
 * UDP endpoint used for both directions, --help on its own, and a table of malformed lists where
 * each one must be refused with a non-empty reason.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_runner.h"
#include "linksim_options.h"

namespace brindle::linksim {
namespace {

TEST(LinksimOptions, ReadsEveryOption) {
    std::string error;
    const auto options = parseLinksimOptions({"--send",
                                              "veth0",
                                              "--send-netns",
                                              "lan-a",
                                              "--receive",
                                              "veth1",
                                              "--receive-netns",
                                              "lan-b",
                                              "--source-mac",
                                              "00:50:f2:00:00:2a",
                                              "--destination-mac",
                                              "00:50:f2:00:00:2b",
                                              "--count",
                                              "20000",
                                              "--rate",
                                              "0",
                                              "--size",
                                              "1200",
                                              "--run-id",
                                              "7",
                                              "--linger-ms",
                                              "250",
                                              "--timeout-ms",
                                              "3000"},
                                             error);
    // Printing error makes a failed parse say which argument it objected to.
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->sendInterface, "veth0");
    EXPECT_EQ(options->sendNamespace, "lan-a");
    EXPECT_EQ(options->receiveInterface, "veth1");
    EXPECT_EQ(options->receiveNamespace, "lan-b");
    EXPECT_EQ(options->sourceMac, (HardwareAddress{0x00, 0x50, 0xF2, 0x00, 0x00, 0x2A}));
    EXPECT_EQ(options->destinationMac, (HardwareAddress{0x00, 0x50, 0xF2, 0x00, 0x00, 0x2B}));
    EXPECT_EQ(options->count, 20000u);
    // A rate of 0 is accepted.
    EXPECT_EQ(options->ratePerSecond, 0u);
    EXPECT_EQ(options->frameSize, 1200u);
    EXPECT_EQ(options->runId, 7u);
    // --linger-ms and --timeout-ms become millisecond durations; the timeout is stored as
    // firstFrameTimeout.
    EXPECT_EQ(options->linger.count(), 250);
    EXPECT_EQ(options->firstFrameTimeout.count(), 3000);
}

TEST(LinksimOptions, TakesAnEmulatorThatSendsAndReceivesOnOneEndpoint) {
    std::string error;
    // The same udp endpoint text on both sides, with a numeric peer, makes sharesOneEndpoint true.
    // Size 1518 passes here, while 1519 on an endpoint is refused below.
    const auto options = parseLinksimOptions({"--send", "udp:9000,peer=127.0.0.1:9968", "--receive",
                                              "udp:9000,peer=127.0.0.1:9968", "--size", "1518"},
                                             error);
    ASSERT_TRUE(options) << error;
    EXPECT_TRUE(sharesOneEndpoint(*options));
}

TEST(LinksimOptions, HelpNeedsNothingElse) {
    std::string error;
    // --help waives the rule that --send or --receive must be given.
    const auto options = parseLinksimOptions({"--help"}, error);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->help);
    EXPECT_NE(linksimUsage().find("--source-mac"), std::string::npos);
}

// name becomes the gtest parameter name, so it must be a valid test identifier.
struct BadCase {
    const char *name;
    std::vector<std::string> args;
};

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, AreRefusedWithAReason) {
    std::string error;
    EXPECT_FALSE(parseLinksimOptions(GetParam().args, error));
    EXPECT_FALSE(error.empty());
}

// The bounds shown here: size 65 and size 65536 are refused, run id 4294967296 (2^32) is refused,
// and a count too large for its type is refused. A count with a suffix, a negative count or a zero
// count is also refused. A destination whose first octet has the multicast bit is refused. A
// hostname as a peer is refused, as is one udp endpoint used both ways without a peer.
INSTANTIATE_TEST_SUITE_P(
    Malformed, BadOptions,
    ::testing::Values(
        BadCase{"Nothing", {}}, BadCase{"NeitherSendNorReceive", {"--count", "5"}},
        BadCase{"UnknownOption", {"--send", "eth0", "--fast", "1"}},
        BadCase{"MissingValue", {"--send"}}, BadCase{"StrayArgument", {"eth0"}},
        BadCase{"EmptyInterface", {"--send", ""}},
        BadCase{"ZeroCount", {"--send", "eth0", "--count", "0"}},
        BadCase{"NegativeCount", {"--send", "eth0", "--count", "-5"}},
        BadCase{"CountWithSuffix", {"--send", "eth0", "--count", "5k"}},
        BadCase{"HugeCount", {"--send", "eth0", "--count", "99999999999999999999999"}},
        BadCase{"FrameTooSmall", {"--send", "eth0", "--size", "65"}},
        BadCase{"FrameTooLarge", {"--send", "eth0", "--size", "65536"}},
        BadCase{"RunIdTooLarge", {"--send", "eth0", "--run-id", "4294967296"}},
        BadCase{"RateNotANumber", {"--send", "eth0", "--rate", "fast"}},
        BadCase{"BadMac", {"--send", "eth0", "--source-mac", "00:50:F2:00:00"}},
        BadCase{"MulticastDestination",
                {"--send", "eth0", "--destination-mac", "01:00:5E:00:00:01"}},
        BadCase{"ZeroTimeout", {"--receive", "eth0", "--timeout-ms", "0"}},
        BadCase{"EndpointMalformed", {"--send", "udp:9968,peer=localhost:1"}},
        BadCase{"EndpointFrameTooLarge", {"--send", "udp:9968,peer=127.0.0.1:1", "--size", "1519"}},
        BadCase{"OneEndpointBothWaysWithoutPeer", {"--send", "udp:9968", "--receive", "udp:9968"}}),
    [](const ::testing::TestParamInfo<BadCase> &info) { return info.param.name; });

}  // namespace
}  // namespace brindle::linksim

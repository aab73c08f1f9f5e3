// The "probe-port N" request line, read without any socket.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "port_probes.h"

namespace brindle::server {
namespace {

// want is nullopt whenever the line must be refused.
struct ProbeLineCase {
    const char *name;
    std::string line;
    std::optional<uint16_t> want;
};

class ProbeLineTest : public ::testing::TestWithParam<ProbeLineCase> {};

TEST_P(ProbeLineTest, TakesOnlyAPortNumber) {
    // The whole line, word included, goes in, and only the port comes out.
    EXPECT_EQ(parseProbePortRequest(GetParam().line), GetParam().want);
}

// Ports run from 1 to 65535 and leading zeros are allowed, so "05000" gives 5000. Zero, 65536, six
// digits, a sign, two blanks, text after the port and a zero byte inside the digits all fail; the
// ZeroByte line is 16 bytes: 11 of "probe-port ", then "50", the zero byte and " 0".
INSTANTIATE_TEST_SUITE_P(
    Lines, ProbeLineTest,
    ::testing::Values(ProbeLineCase{"Usual", "probe-port 5000", 5000},
                      ProbeLineCase{"Lowest", "probe-port 1", 1},
                      ProbeLineCase{"Highest", "probe-port 65535", 65535},
                      ProbeLineCase{"LeadingZero", "probe-port 05000", 5000},
                      ProbeLineCase{"Zero", "probe-port 0", std::nullopt},
                      ProbeLineCase{"AboveRange", "probe-port 65536", std::nullopt},
                      ProbeLineCase{"SixDigits", "probe-port 100000", std::nullopt},
                      ProbeLineCase{"NoPort", "probe-port", std::nullopt},
                      ProbeLineCase{"EmptyPort", "probe-port ", std::nullopt},
                      ProbeLineCase{"Sign", "probe-port +5000", std::nullopt},
                      ProbeLineCase{"Negative", "probe-port -1", std::nullopt},
                      ProbeLineCase{"TwoBlanks", "probe-port  5000", std::nullopt},
                      // The caller names a port, never an address: probing someone else
                      // would turn the server into a scanner.
                      ProbeLineCase{"OtherAddress", "probe-port 5000 192.0.2.1", std::nullopt},
                      ProbeLineCase{"AddressInstead", "probe-port 192.0.2.1:5000", std::nullopt},
                      ProbeLineCase{"CapitalWord", "PROBE-PORT 5000", std::nullopt},
                      ProbeLineCase{"OtherWord", "get-ip", std::nullopt},
                      ProbeLineCase{"ZeroByte", std::string("probe-port 50\0 0", 16),
                                    std::nullopt}),
    [](const ::testing::TestParamInfo<ProbeLineCase> &info) { return info.param.name; });

}  // namespace
}  // namespace brindle::server

// One request, one reply line, read byte by byte from a scripted server.

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "master/master_wire.h"
#include "support/fake_clock.h"
#include "support/privilege.h"
#include "support/result_codes.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using brindle::masterExchange;
using support::ScriptedServer;
using Delivery = ScriptedServer::Delivery;

constexpr char kRequest[] = "get-ip\r\n";
constexpr size_t kGuard = 16;

struct ExchangeCase {
    const char *name;
    std::string reply;
    Delivery delivery;
    size_t capacity;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds timeout;
    int want;
    std::string line;
};

void PrintTo(const ExchangeCase &c, std::ostream *os) {
    *os << c.name;
}

class ReplyLine : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ReplyLine, StaysInsideTheBufferAndTheTimeouts) {
    const ExchangeCase &c = GetParam();
    ScriptedServer server({{kRequest, c.reply, c.delivery, 1, c.pause}});
    ASSERT_TRUE(server.listening());

    std::string buffer(c.capacity + kGuard, 'z');
    size_t length = 12345;
    const auto start = std::chrono::steady_clock::now();
    const int result = support::code(masterExchange(server.host(), server.portText().c_str(),
                                                    kRequest, sizeof kRequest - 1, &buffer[0],
                                                    c.capacity, &length, c.timeout));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result, c.want);
    if (c.want == 0) {
        EXPECT_EQ(length, c.line.size());
        EXPECT_EQ(buffer.substr(0, length), c.line);
    } else {
        EXPECT_EQ(length, 12345u) << "length is only reported on success";
    }
    EXPECT_EQ(buffer.substr(c.capacity), std::string(kGuard, 'z'));
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
    // A per-byte time-out of a few hundred milliseconds must not turn into
    // anything near the ten seconds of the default.
    EXPECT_LT(elapsed, 5s);
}

const std::string kLong511(511, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyLine,
    ::testing::Values(
        ExchangeCase{"CrLf", "198.51.100.4\r\n", Delivery::Whole, 255, 0ms, 300ms, 0,
                     "198.51.100.4"},
        ExchangeCase{"LoneLf", "198.51.100.4\n", Delivery::Whole, 255, 0ms, 300ms, 0,
                     "198.51.100.4"},
        ExchangeCase{"LoneCr", "198.51.100.4\r", Delivery::Whole, 255, 0ms, 300ms, 0,
                     "198.51.100.4"},
        ExchangeCase{"EmptyLine", "\r\n", Delivery::Whole, 255, 0ms, 300ms, 0, ""},
        ExchangeCase{"OneByteAtATime", "abc def\r\n", Delivery::Split, 255, 5ms, 300ms, 0,
                     "abc def"},
        ExchangeCase{"SlowButEachByteInTime", "slow\r\n", Delivery::Split, 255, 60ms, 400ms, 0,
                     "slow"},
        ExchangeCase{"NulBytesKept", std::string("a\0b\r\n", 5), Delivery::Whole, 255, 0ms, 300ms,
                     0, std::string("a\0b", 3)},
        ExchangeCase{"LongestLineFits", std::string(510, 'a') + "\r\n", Delivery::Whole, 511, 0ms,
                     300ms, 0, std::string(510, 'a')},
        ExchangeCase{"LineFillsCapacity", kLong511 + "\r\n", Delivery::Whole, 511, 0ms, 300ms, 5,
                     ""},
        ExchangeCase{"LineFillsCapacityNoEnd", kLong511, Delivery::Whole, 511, 0ms, 300ms, 5, ""},
        ExchangeCase{"EndlessLine", "x", Delivery::Endless, 511, 0ms, 300ms, 5, ""},
        ExchangeCase{"EndlessGarbage", "\x01\x80\xff\x00", Delivery::Endless, 64, 0ms, 300ms, 5,
                     ""},
        ExchangeCase{"ZeroCapacityEmptyLine", "\n", Delivery::Whole, 0, 0ms, 300ms, 0, ""},
        ExchangeCase{"ZeroCapacity", "a\n", Delivery::Whole, 0, 0ms, 300ms, 5, ""},
        ExchangeCase{"ClosedBeforeLineEnd", "198.51.100.4", Delivery::CloseEarly, 255, 0ms, 300ms,
                     4, ""},
        ExchangeCase{"ClosedAtOnce", "", Delivery::CloseEarly, 255, 0ms, 300ms, 4, ""},
        ExchangeCase{"NeverAnswers", "", Delivery::Silent, 255, 0ms, 100ms, 4, ""},
        ExchangeCase{"ByteLaterThanTimeout", "slow\r\n", Delivery::Split, 255, 250ms, 100ms, 4,
                     ""}),
    [](const ::testing::TestParamInfo<ExchangeCase> &info) { return info.param.name; });

TEST(Exchange, Ipv6Server) {
    ScriptedServer server({{kRequest, "2001:db8::1\r\n"}}, AF_INET6);
    if (!server.listening())
        BRINDLE_SKIP_OR_FAIL("no IPv6 loopback here");
    char reply[255];
    size_t length = 0;
    EXPECT_EQ(
        support::code(masterExchange(server.host(), server.portText().c_str(), kRequest,
                                     sizeof kRequest - 1, reply, sizeof reply, &length, 300ms)),
        0);
    EXPECT_EQ(std::string(reply, length), "2001:db8::1");
}

TEST(Exchange, NoServerGivesNoExchange) {
    std::string port;
    {
        ScriptedServer closed({});
        port = closed.portText();
    }
    char reply[64];
    EXPECT_EQ(support::code(masterExchange("127.0.0.1", port.c_str(), kRequest, sizeof kRequest - 1,
                                           reply, sizeof reply, nullptr, 300ms)),
              4);
    // An empty host must not quietly mean this machine.
    ScriptedServer server({});
    EXPECT_EQ(
        support::code(masterExchange("", server.portText().c_str(), kRequest, sizeof kRequest - 1,
                                     reply, sizeof reply, nullptr, 300ms)),
        4);
    EXPECT_EQ(
        support::code(masterExchange(nullptr, server.portText().c_str(), kRequest,
                                     sizeof kRequest - 1, reply, sizeof reply, nullptr, 300ms)),
        4);
    EXPECT_EQ(server.connections(), 0);
}

// The ten seconds a silent server is given pass on the clock the request is
// given, not on the process's own: a clock that moves four seconds at every
// reading ends the wait long before ten real seconds.
TEST(Exchange, TheTimeOutRunsOnTheClockItIsGiven) {
    ScriptedServer server({{kRequest, "", Delivery::Silent}});
    ASSERT_TRUE(server.listening());
    const brindle::test::SteppingClock clock(4s);
    char reply[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(support::code(masterExchange(server.host(), server.portText().c_str(), kRequest,
                                           sizeof kRequest - 1, reply, sizeof reply, nullptr,
                                           brindle::kMasterTimeout, clock)),
              4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace

// The requests that take the master server from the settings file.

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/master_client.h"
#include "master_test_settings.h"
#include "support/result_codes.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"

namespace {

using namespace std::chrono_literals;
using support::ScriptedServer;
using Delivery = ScriptedServer::Delivery;

constexpr std::chrono::milliseconds kShort{300};
const std::string kCode = "0123456789abcdef0123456789abcdef01234567";

enum class Request { Lease, Verify };

struct ReadingCase {
    const char *name;
    Request request;
    std::string reply;
    Delivery delivery;
    int want;
};

void PrintTo(const ReadingCase &c, std::ostream *os) {
    *os << c.name;
}

class OwnershipReplies : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(OwnershipReplies, AreReadAsWholeLines) {
    const ReadingCase &c = GetParam();
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    const bool lease = c.request == Request::Lease;
    ScriptedServer server(
        {{std::string(lease ? "lease-channel" : "verify-channel") + " #lan " + kCode + "\r\n",
          c.reply, c.delivery}});
    support::pointAt(server);

    const int result = lease ? support::code(brindle::leaseChannel("#lan", kCode.c_str(), kShort))
                             : support::code(brindle::verifyChannel("#lan", kCode.c_str(), kShort));
    EXPECT_EQ(result, c.want);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnershipReplies,
    ::testing::Values(
        ReadingCase{"LeaseTaken", Request::Lease, "taken\r\n", Delivery::Whole, 2},
        ReadingCase{"LeaseTakenLoneLf", Request::Lease, "taken\n", Delivery::Whole, 2},
        ReadingCase{"LeaseTakenLoneCr", Request::Lease, "taken\r", Delivery::Whole, 2},
        ReadingCase{"LeaseTakenSplit", Request::Lease, "taken\r\n", Delivery::Split, 2},
        ReadingCase{"LeaseCapitalTaken", Request::Lease, "Taken\r\n", Delivery::Whole, 0},
        ReadingCase{"LeaseTakenBlank", Request::Lease, "taken \r\n", Delivery::Whole, 0},
        ReadingCase{"LeaseOtherWord", Request::Lease, "ok\r\n", Delivery::Whole, 0},
        ReadingCase{"LeaseNotFoundIsSuccess", Request::Lease, "not-found\r\n", Delivery::Whole, 0},
        ReadingCase{"LeaseEmptyLine", Request::Lease, "\r\n", Delivery::Whole, 0},
        ReadingCase{"Lease511", Request::Lease, std::string(511, 't') + "\r\n", Delivery::Whole, 5},
        ReadingCase{"Lease511NoEnd", Request::Lease, std::string(511, 't'), Delivery::Whole, 5},
        ReadingCase{"LeaseEndless", Request::Lease, "taken", Delivery::Endless, 5},
        ReadingCase{"LeaseClosedEarly", Request::Lease, "taken", Delivery::CloseEarly, 4},
        ReadingCase{"LeaseSilent", Request::Lease, "", Delivery::Silent, 4},
        ReadingCase{"VerifyNotFound", Request::Verify, "not-found\r\n", Delivery::Whole, 1},
        ReadingCase{"VerifyNotFoundBlank", Request::Verify, "not-found \r\n", Delivery::Whole, 0},
        ReadingCase{"VerifyTaken", Request::Verify, "taken\r\n", Delivery::Whole, 2},
        ReadingCase{"VerifyEmptyLine", Request::Verify, "\r\n", Delivery::Whole, 0},
        ReadingCase{"VerifyGarbage", Request::Verify, std::string("\x01\xff\0z\n", 5),
                    Delivery::Whole, 0},
        ReadingCase{"Verify510Fits", Request::Verify, std::string(510, 'v') + "\n", Delivery::Whole,
                    0},
        ReadingCase{"Verify600", Request::Verify, std::string(600, 'v') + "\n", Delivery::Whole, 5},
        ReadingCase{"VerifyClosedEarly", Request::Verify, "not-fou", Delivery::CloseEarly, 4}),
    [](const ::testing::TestParamInfo<ReadingCase> &info) { return info.param.name; });

TEST(OwnershipRequest, OverlongLineIsRefusedWithoutConnecting) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    // "lease-channel ", a blank, the code and CR LF leave 198 characters.
    const std::string fits(198, 'c');
    const std::string tooLong(199, 'c');
    {
        ScriptedServer server({});
        support::pointAt(server);
        EXPECT_EQ(support::code(brindle::leaseChannel(tooLong.c_str(), kCode.c_str(), kShort)), 4);
        EXPECT_EQ(
            support::code(brindle::verifyChannel("#lan", std::string(300, 'f').c_str(), kShort)),
            4);
        EXPECT_EQ(server.connections(), 0);
    }
    ScriptedServer server({{"lease-channel " + fits + " " + kCode + "\r\n", "ok\r\n"}});
    support::pointAt(server);
    EXPECT_EQ(support::code(brindle::leaseChannel(fits.c_str(), kCode.c_str(), kShort)), 0);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
}

TEST(MasterRequest, ReadsTheServerFromSettingsAtEveryCall) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ScriptedServer first({{"get-ip\r\n", "198.51.100.4\r\n"}});
    ScriptedServer second({{"get-ip\r\n", "2001:db8::7\n"}});

    char ip[256] = {};
    support::pointAt(first);
    EXPECT_EQ(support::code(brindle::getPublicIp(ip, sizeof ip - 1, kShort)), 0);
    EXPECT_STREQ(ip, "198.51.100.4");

    std::memset(ip, 0, sizeof ip);
    support::pointAt(second);
    EXPECT_EQ(support::code(brindle::getPublicIp(ip, sizeof ip - 1, kShort)), 0);
    EXPECT_STREQ(ip, "2001:db8::7");
    EXPECT_TRUE(first.allMatched());
    EXPECT_TRUE(second.waitDone());
    EXPECT_TRUE(second.allMatched());
}

TEST(MasterRequest, ReportsTheLineLength) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ScriptedServer server({{"custom\r\n", "abc\r\n"}});
    support::pointAt(server);
    char reply[16];
    size_t length = 0;
    EXPECT_EQ(support::code(
                  brindle::masterRequest("custom\r\n", 8, reply, sizeof reply, &length, kShort)),
              0);
    EXPECT_EQ(std::string(reply, length), "abc");
}

TEST(MasterRequest, UnusableServerSettingsGiveNoExchange) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    char ip[256] = {};

    // A master server saved empty overrides the default and fails.
    support::pointAt(QString(), QStringLiteral("5555"));
    EXPECT_EQ(support::code(brindle::getPublicIp(ip, sizeof ip - 1, kShort)), 4);

    support::pointAt(QStringLiteral("127.0.0.1"), QString::fromStdString(support::closedPort()));
    EXPECT_EQ(support::code(brindle::getPublicIp(ip, sizeof ip - 1, kShort)), 4);
    std::vector<brindle::ChannelListEntry> entries;
    EXPECT_EQ(support::code(brindle::listChannels(entries, kShort)), 4);
    EXPECT_TRUE(entries.empty());
}

TEST(ListChannels, UsesTheSettings) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ScriptedServer server({{"list-channels\r\n", "#alpha 3;#beta 0;\r\n"}});
    support::pointAt(server);
    std::vector<brindle::ChannelListEntry> entries;
    EXPECT_EQ(support::code(brindle::listChannels(entries, kShort)), 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_STREQ(entries[0].name, "#alpha");
    EXPECT_EQ(entries[0].clients, 3);
    EXPECT_STREQ(entries[1].name, "#beta");
    EXPECT_EQ(entries[1].clients, 0);
    EXPECT_TRUE(server.allMatched());
}

}  // namespace

// The channel list reply: records parsed from bytes and read from a server.

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "master/master_wire.h"
#include "master/master_wire_list.h"
#include "support/result_codes.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using brindle::ChannelListEntry;
using brindle::ChannelListReader;
using support::ScriptedServer;
using Listed = std::vector<std::pair<std::string, int32_t>>;
using Step = ChannelListReader::Step;

// Turns entries into (name, clients) pairs so a whole vector is compared in one EXPECT_EQ; each
// name is read up to its first NUL, so NulInName lists as the shorter name.
Listed listed(const std::vector<ChannelListEntry> &entries) {
    Listed out;
    for (const ChannelListEntry &entry : entries) {
        // The last byte of the name array must be NUL even when the name was cut, as in
        // NameCutTo31, so the string built on the next line never reads past the array.
        EXPECT_EQ(entry.name[sizeof entry.name - 1], '\0');
        out.emplace_back(entry.name, entry.clients);
    }
    return out;
}

// One row: reply is the raw bytes given to readChannelList, while want and entries are the step
// and the records expected, including those kept when the step is TooLong or More.
struct ListCase {
    const char *name;
    std::string reply;
    Step want;
    Listed entries;
};

void PrintTo(const ListCase &c, std::ostream *os) {
    *os << c.name;
}

class ListReply : public ::testing::TestWithParam<ListCase> {};

// entries is compared whatever the step, so rows that end in TooLong or More check the records
// read before the stop.
TEST_P(ListReply, Parses) {
    const ListCase &c = GetParam();
    std::vector<ChannelListEntry> entries;
    EXPECT_EQ(brindle::readChannelList(c.reply.data(), c.reply.size(), entries), c.want);
    EXPECT_EQ(listed(entries), c.entries);
}

// Record254 sends 250 characters plus " 999", which is 254 before the ';', and is accepted with
// its name cut to 31; Record255 sends 255 and gets TooLong with nothing listed.
const std::string k254(254, 'n');

// Records end at ';' and the list ends at LF, with or without CR; a record with no ';' before the
// line end or with no blank is dropped, a count without digits reads 0, a huge one stops at the
// int32 maximum, and a reply with no line end gives More.
INSTANTIATE_TEST_SUITE_P(
    Table, ListReply,
    ::testing::Values(
        ListCase{"OnlyLineEnd", "\r\n", Step::Complete, {}},
        ListCase{"LoneLf", "#a 1;\n", Step::Complete, {{"#a", 1}}},
        ListCase{
            "TwoRecords", "#alpha 3;#beta 0;\r\n", Step::Complete, {{"#alpha", 3}, {"#beta", 0}}},
        ListCase{"LastUnterminated", "#alpha 3;#beta 0\r\n", Step::Complete, {{"#alpha", 3}}},
        ListCase{"NameWithoutBlank", "#alpha;#beta 2;\r\n", Step::Complete, {{"#beta", 2}}},
        ListCase{"NameCutTo31",
                 std::string(40, 'x') + " 7;\r\n",
                 Step::Complete,
                 {{std::string(31, 'x'), 7}}},
        // 250 + " 999" fills the 254 characters a record may have.
        ListCase{"Record254",
                 k254.substr(0, 250) + " 999;\r\n",
                 Step::Complete,
                 {{std::string(31, 'n'), 999}}},
        ListCase{"Record255", k254 + "n;\r\n", Step::TooLong, {}},
        ListCase{"SecondRecordTooLong", "#a 1;" + k254 + "n", Step::TooLong, {{"#a", 1}}},
        ListCase{"ThreeWords", "#a 3 7;\r\n", Step::Complete, {{"#a", 3}}},
        ListCase{"NoDigits", "#a x;#b ;\r\n", Step::Complete, {{"#a", 0}, {"#b", 0}}},
        ListCase{"CountSaturates", "#a 99999999999999;\r\n", Step::Complete, {{"#a", 2147483647}}},
        ListCase{"EmptyName", " 5;\r\n", Step::Complete, {{"", 5}}},
        ListCase{"EmptyRecords", ";;;\r\n", Step::Complete, {}},
        ListCase{"NulInName", std::string("#a\0b 3;\n", 8), Step::Complete, {{"#a", 3}}},
        ListCase{"EndsWithoutLineEnd", "#a 1;#b", Step::More, {{"#a", 1}}},
        ListCase{"GarbageWithoutSeparators", std::string(300, '\x80'), Step::TooLong, {}},
        ListCase{"BytesAfterLineEndIgnored", "#a 1;\r\n#b 2;", Step::Complete, {{"#a", 1}}}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return info.param.name; });

// The reply reaches the client in separate pieces, so the reader must keep receiving until the
// line end; a code of 0 marks success.
TEST(ListOverSocket, SendsRequestAndReadsToLineEnd) {
    ScriptedServer server(
        {{"list-channels\r\n", "#alpha 3;#beta 0;\r\n", ScriptedServer::Delivery::Split, 3, 2ms}});
    std::vector<ChannelListEntry> entries;
    EXPECT_EQ(support::code(brindle::listChannelsAt(server.host(), server.portText().c_str(),
                                                    entries, 300ms)),
              0);
    EXPECT_EQ(listed(entries), (Listed{{"#alpha", 3}, {"#beta", 0}}));
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
}

// A close in the middle of a record and a server that sends nothing both give 4, a 255-character
// record gives 5, and each case keeps the records finished before the failure.
TEST(ListOverSocket, FailuresKeepWhatWasRead) {
    struct Case {
        const char *name;
        std::string reply;
        ScriptedServer::Delivery delivery;
        int want;
        Listed entries;
    };
    const Case cases[] = {
        {"ClosedMidList", "#alpha 3;#be", ScriptedServer::Delivery::CloseEarly, 4, {{"#alpha", 3}}},
        {"Silent", "", ScriptedServer::Delivery::Silent, 4, {}},
        {"RecordTooLong",
         "#a 1;" + std::string(255, 'n'),
         ScriptedServer::Delivery::Whole,
         5,
         {{"#a", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{"list-channels\r\n", c.reply, c.delivery}});
        std::vector<ChannelListEntry> entries;
        const int result = support::code(
            brindle::listChannelsAt(server.host(), server.portText().c_str(), entries, 150ms));
        EXPECT_EQ(result, c.want);
        EXPECT_EQ(listed(entries), c.entries);
    }
}

// The reply never reaches a line end, so only the entry limit stops the read: exactly
// kMaxListedChannels entries, with the same code 5 as an overlong record.
TEST(ListOverSocket, EndlessRecordsAreCutOffByCount) {
    ScriptedServer server({{"list-channels\r\n", "#a 1;", ScriptedServer::Delivery::Endless}});
    std::vector<ChannelListEntry> entries;
    EXPECT_EQ(support::code(brindle::listChannelsAt(server.host(), server.portText().c_str(),
                                                    entries, 300ms)),
              5);
    EXPECT_EQ(entries.size(), brindle::kMaxListedChannels);
}

// Bare separators add no entries, so only the byte limit can trip: kMaxChannelListBytes of them
// without a line end still give More, and one byte more gives TooLong.
TEST(ListReply, EndlessSeparatorsAreCutOffBySize) {
    const std::string reply(brindle::kMaxChannelListBytes + 1, ';');
    std::vector<ChannelListEntry> entries;
    EXPECT_EQ(brindle::readChannelList(reply.data(), reply.size() - 1, entries), Step::More);
    EXPECT_EQ(brindle::readChannelList(reply.data(), reply.size(), entries), Step::TooLong);
    EXPECT_TRUE(entries.empty());
}

}  // namespace

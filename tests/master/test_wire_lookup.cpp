// lookupChannel against a scripted master server on loopback.

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "master/master_wire.h"
#include "support/result_codes.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using brindle::lookupChannel;
using support::ScriptedServer;

// Timeout for cases whose reply comes at once, so failing rows end quickly.
constexpr std::chrono::milliseconds kShortTimeout{200};

// want is the result code; host and port are checked only when want is 0, which is why failing
// rows carry "" and 0.
struct LookupCase {
    const char *name;
    std::string reply;
    int want;
    const char *host;
    uint16_t port;
};

void PrintTo(const LookupCase &c, std::ostream *os) {
    *os << c.name;
}

class LookupReplies : public ::testing::TestWithParam<LookupCase> {};

// Each row runs here through a real exchange and again below through the parser alone, with the
// same expected code, so any difference comes from the socket's single receive.
TEST_P(LookupReplies, ReadsTheOneReceive) {
    const LookupCase &c = GetParam();
    ScriptedServer server(
        {{"lookup-channel #lan\r\n", c.reply, ScriptedServer::Delivery::CloseEarly}});
    ASSERT_TRUE(server.listening());
    sockaddr_storage address;
    const socklen_t length = server.address(&address);

    // Filling host with 'z' means a copied host without its terminator fails EXPECT_STREQ instead
    // of passing on leftover zeros.
    char host[256];
    std::memset(host, 'z', sizeof host);
    uint16_t port = 1;
    const int result =
        support::code(lookupChannel("#lan", reinterpret_cast<sockaddr *>(&address), length, host,
                                    sizeof host, &port, kShortTimeout));
    EXPECT_EQ(result, c.want);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
    if (c.want == 0) {
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

// One table for both readings: the parser on its own and through a real
// exchange, so that what the socket adds (the one receive) shows apart.
const LookupCase kLookupCases[] = {
    LookupCase{"AddressAndPort", "203.0.113.7 5000\r\n", 0, "203.0.113.7", 5000},
    LookupCase{"EmptyHost", " 5000\r\n", 0, "", 5000},
    LookupCase{"NoLineEnd", "203.0.113.7 5000", 0, "203.0.113.7", 5000},
    LookupCase{"PortAfterBlanksThenJunk", "h  \t65535junk\r\n", 0, "h", 65535},
    LookupCase{"ExtraWordsIgnored", "host.example 1 2 3\r\n", 0, "host.example", 1},
    LookupCase{"LongestHost", std::string(250, 'h') + " 5000", 0,
               "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"
               "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"
               "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"
               "hhhhhhhhhh",
               5000},
    LookupCase{"NotFound", "not-found\r\n", 8, "", 0},
    LookupCase{"NotFoundAndMore", "not-found #lan whatever", 8, "", 0},
    LookupCase{"PortZero", "203.0.113.7 0\r\n", 7, "", 0},
    LookupCase{"Port65536", "203.0.113.7 65536\r\n", 7, "", 0},
    LookupCase{"PortHuge", "203.0.113.7 99999999999999999999999\r\n", 7, "", 0},
    LookupCase{"PortNegative", "203.0.113.7 -5000\r\n", 7, "", 0},
    LookupCase{"NoBlank", "203.0.113.7\r\n", 7, "", 0},
    LookupCase{"OneByte", "2", 7, "", 0},
    LookupCase{"Nothing", "", 7, "", 0},
    LookupCase{"NulBeforeBlank", std::string("203\0.113.7 5000\r\n", 17), 7, "", 0},
    LookupCase{"OnlyNuls", std::string(40, '\0'), 7, "", 0},
    LookupCase{"NoBlankIn256", std::string(300, 'a'), 7, "", 0},
    LookupCase{"PortCutByTheOneReceive", std::string(255, 'a') + " 5000", 7, "", 0},
    LookupCase{"Garbage", "\xff\xfe\x80 \x01\x02", 7, "", 0}};

// The host runs up to the first blank, and the port is the digits after blanks or tabs, with
// anything after them ignored; a port of 0, above 65535 or signed, a missing blank, a NUL before
// the blank and an empty reply all give 7, while a reply that starts with "not-found" gives 8.
INSTANTIATE_TEST_SUITE_P(Table, LookupReplies, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase> &info) {
                             return info.param.name;
                         });

// The same rows given to parseLookupReply as bytes alone, with no socket.
class LookupReplyParse : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupReplyParse, ReadsTheReplyBytesAlone) {
    const LookupCase &c = GetParam();
    char host[256];
    std::memset(host, 'z', sizeof host);
    uint16_t port = 1;
    const int result = support::code(
        brindle::parseLookupReply(c.reply.data(), c.reply.size(), host, sizeof host, &port));
    EXPECT_EQ(result, c.want);
    if (c.want == 0) {
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
    } else {
        // A refused reply leaves the caller's fields alone.
        EXPECT_EQ(host[0], 'z');
        EXPECT_EQ(port, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LookupReplyParse, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase> &info) {
                             return info.param.name;
                         });

// The 1000 ms timeout leaves ample time for the later segment, so the 7 comes from reading a
// single receive and not from the clock.
TEST(Lookup, OnlyTheFirstReceiveCounts) {
    // The port arrives in a later segment than the host and is never seen.
    ScriptedServer server({{"lookup-channel #lan\r\n", "203.0.113.7 5000\r\n",
                            ScriptedServer::Delivery::Split, 12, 50ms}});
    sockaddr_storage address;
    const socklen_t length = server.address(&address);
    char host[256] = {};
    uint16_t port = 0;
    EXPECT_EQ(support::code(lookupChannel("#lan", reinterpret_cast<sockaddr *>(&address), length,
                                          host, sizeof host, &port, 1000ms)),
              7);
}

// The address passed in is IPv6 in the ::ffff: form around IPv4 loopback, with the server's port;
// lookupChannel must connect through it and parse the reply as usual.
TEST(Lookup, MappedAddressReachesIpv4Server) {
    ScriptedServer server({{"lookup-channel #lan\r\n", "192.0.2.1 5000\r\n"}});
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(server.port());
    // inet_pton returns 1 only on success; on any other result sin6_addr would stay all zero.
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    char host[256] = {};
    uint16_t port = 0;
    EXPECT_EQ(support::code(lookupChannel("#lan", reinterpret_cast<sockaddr *>(&mapped),
                                          sizeof mapped, host, sizeof host, &port, kShortTimeout)),
              0);
    EXPECT_STREQ(host, "192.0.2.1");
    EXPECT_EQ(port, 5000);
}

TEST(Lookup, SmallHostBufferIsNeverOverrun) {
    ScriptedServer server({{"lookup-channel #lan\r\n", "203.0.113.7 5000\r\n"}});
    sockaddr_storage address;
    const socklen_t length = server.address(&address);
    char host[16];
    std::memset(host, 'z', sizeof host);
    uint16_t port = 0;
    // Eleven characters need twelve bytes: a cut address would be wrong.
    EXPECT_EQ(support::code(lookupChannel("#lan", reinterpret_cast<sockaddr *>(&address), length,
                                          host, 11, &port, kShortTimeout)),
              7);
    // All 16 bytes must still be 'z', including the 11 that lookupChannel was allowed to use, so a
    // refused reply leaves no partial host.
    EXPECT_EQ(std::string(host, sizeof host), std::string(sizeof host, 'z'));
}

TEST(Lookup, OverlongChannelIsRefusedWithoutConnecting) {
    // An empty script: connections() counts what reaches this server, so the 0 below shows that
    // the overlong name is refused before any connect.
    ScriptedServer server({});
    sockaddr_storage address;
    const socklen_t length = server.address(&address);
    char host[256] = {};
    uint16_t port = 0;
    // "lookup-channel " and CR LF leave 238 characters for the channel.
    const std::string fits(238, 'c');
    const std::string tooLong(239, 'c');
    EXPECT_EQ(support::code(lookupChannel(tooLong.c_str(), reinterpret_cast<sockaddr *>(&address),
                                          length, host, sizeof host, &port, kShortTimeout)),
              7);
    EXPECT_EQ(server.connections(), 0);

    // This server expects the exact 238-character request and answers "h 1", which shows that 238
    // is accepted and not only that 239 is refused.
    ScriptedServer fitting({{"lookup-channel " + fits + "\r\n", "h 1\r\n"}});
    const socklen_t fittingLength = fitting.address(&address);
    EXPECT_EQ(support::code(lookupChannel(fits.c_str(), reinterpret_cast<sockaddr *>(&address),
                                          fittingLength, host, sizeof host, &port, kShortTimeout)),
              0);
    EXPECT_TRUE(fitting.waitDone());
    EXPECT_TRUE(fitting.allMatched());
}

TEST(Lookup, SilentServerHoldsTheCallerOnlyForTheTimeout) {
    ScriptedServer server({{"lookup-channel #lan\r\n", "", ScriptedServer::Delivery::Silent}});
    sockaddr_storage address;
    const socklen_t length = server.address(&address);
    char host[256] = {};
    uint16_t port = 0;
    // The clock starts before the call; the 3 s bound leaves slack for a loaded machine over the
    // 100 ms asked for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(support::code(lookupChannel("#lan", reinterpret_cast<sockaddr *>(&address), length,
                                          host, sizeof host, &port, 100ms)),
              7);
    // Far below the ten seconds of the built-in time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Lookup, RefusedConnectionGivesUnreachable) {
    sockaddr_storage address;
    socklen_t length = 0;
    {
        // The server exists only inside this block, so its port is already closed when
        // lookupChannel connects to the saved address.
        ScriptedServer closed({});
        length = closed.address(&address);
    }
    char host[256] = {};
    uint16_t port = 0;
    EXPECT_EQ(support::code(lookupChannel("#lan", reinterpret_cast<sockaddr *>(&address), length,
                                          host, sizeof host, &port, kShortTimeout)),
              7);
    // A null address of length 0 is refused with the same 7.
    EXPECT_EQ(
        support::code(lookupChannel("#lan", nullptr, 0, host, sizeof host, &port, kShortTimeout)),
        7);
}

}  // namespace

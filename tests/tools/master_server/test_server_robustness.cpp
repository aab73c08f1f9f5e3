// What no client of ours sends: junk, over-long lines, silence, trickles,
// crowds of connections, spoofed announcements and join floods. The server
// must keep serving everyone else through all of it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/master_client.h"
#include "master/master_wire.h"
#include "master_server_fixture.h"
#include "support/udp_test_socket.h"

namespace brindle::test {
namespace {

constexpr char kOwner[] = "0123456789abcdef0123456789abcdef01234567";
// What the server answers get-ip from 127.0.0.1 with.
constexpr char kLoopbackReply[] = "127.0.0.1\r\n";
constexpr std::chrono::milliseconds kStillOpenProbe{200};

std::string allBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

bool serverAnswers(uint16_t port, const char *host = "127.0.0.1") {
    const std::optional<std::string> reply = tcpExchange(host, port, "get-ip\r\n");
    return reply && *reply == std::string(host) + "\r\n";
}

struct BadRequestCase {
    const char *name;
    std::string bytes;
    bool halfClose;  // the client shuts its sending side after the bytes
    std::string want;
};

class BadRequestTest : public MasterServerTest,
                       public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(BadRequestTest, GetsItsAnswerAndTheServerCarriesOn) {
    startServer();
    const BadRequestCase &c = GetParam();
    TcpTestConnection connection("127.0.0.1", server().tcpPort());
    ASSERT_TRUE(connection.isOpen());
    ASSERT_TRUE(connection.send(c.bytes));
    if (c.halfClose)
        connection.shutdownWrite();
    const std::optional<std::string> reply = connection.readUntilClosed();
    ASSERT_TRUE(reply.has_value()) << "the server kept the connection open";
    EXPECT_EQ(*reply, c.want);
    EXPECT_TRUE(serverAnswers(server().tcpPort()));
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, BadRequestTest,
    ::testing::Values(
        BadRequestCase{"LongLineWithoutEnd", std::string(10000, 'a'), false, "error\r\n"},
        BadRequestCase{"LongLeaseLine", "lease-channel #lan " + std::string(300, 'c') + "\r\n",
                       false, "error\r\n"},
        BadRequestCase{"BinaryJunk", allBytes(), false, "error\r\n"},
        BadRequestCase{"ZeroByteInWord", std::string("get-ip\0\r\n", 9), false, "error\r\n"},
        BadRequestCase{"EmptyLine", "\r\n", false, "error\r\n"},
        BadRequestCase{"UnknownWord", "GET-IP\r\n", false, "error\r\n"},
        BadRequestCase{"GetIpWithArgument", "get-ip now\r\n", false, "error\r\n"},
        BadRequestCase{"LeaseWithoutCode", "lease-channel #lan\r\n", false, "taken\r\n"},
        BadRequestCase{"LeaseWithTwoBlanks", "lease-channel  #lan abc\r\n", false, "taken\r\n"},
        BadRequestCase{"LookupWithoutName", "lookup-channel\r\n", false, "not-found\r\n"},
        BadRequestCase{"LoneLf", "get-ip\n", false, kLoopbackReply},
        BadRequestCase{"LoneCr", "get-ip\r", false, kLoopbackReply},
        BadRequestCase{"TwoRequestsGetOneAnswer", "get-ip\r\nlist-channels\r\n", false,
                       kLoopbackReply},
        BadRequestCase{"RequestThenHalfClose", "get-ip\r\n", true, kLoopbackReply},
        BadRequestCase{"PartLineThenHalfClose", "get-i", true, ""}),
    [](const ::testing::TestParamInfo<BadRequestCase> &info) { return info.param.name; });

// A connection that never completes its line is closed at its time-out,
// however slowly it keeps sending, while everyone else is served meanwhile.
class SlowConnectionTest : public MasterServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowConnectionTest, IsClosedAtItsTimeOut) {
    const bool trickle = GetParam();
    startServer({"--timeout", "1s"});
    TcpTestConnection slow("127.0.0.1", server().tcpPort());
    ASSERT_TRUE(slow.isOpen());
    EXPECT_TRUE(serverAnswers(server().tcpPort()));

    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + kEventuallyCap;
    while (!closed && std::chrono::steady_clock::now() < end) {
        // Once closed, the server resets the connection or lets the send fail.
        if (trickle && !slow.send("g")) {
            closed = true;
            break;
        }
        closed = slow.readUntilClosed(std::chrono::milliseconds(100)).has_value();
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(serverAnswers(server().tcpPort()));
}

INSTANTIATE_TEST_SUITE_P(Robustness, SlowConnectionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Trickling" : "Silent";
                         });

std::vector<std::unique_ptr<TcpTestConnection>> openIdle(uint16_t port, const char *source,
                                                         size_t count) {
    std::vector<std::unique_ptr<TcpTestConnection>> connections;
    for (size_t i = 0; i < count; ++i)
        connections.push_back(std::make_unique<TcpTestConnection>("127.0.0.1", port, source));
    return connections;
}

// Closed by the server within the probe: it was refused. The server acts on
// all of them together, so after the first probe the rest need no waiting.
size_t countRefused(std::vector<std::unique_ptr<TcpTestConnection>> &connections) {
    size_t refused = 0;
    std::chrono::milliseconds probe = kStillOpenProbe;
    for (auto &connection : connections) {
        if (!connection->isOpen() || connection->readUntilClosed(probe).has_value())
            ++refused;
        probe = std::chrono::milliseconds(10);
    }
    return refused;
}

TEST_F(MasterServerTest, CrowdsOfConnectionsCannotLockOthersOut) {
    startServer({"--max-connections", "12", "--max-per-source", "4", "--timeout", "30s"});
    const uint16_t port = server().tcpPort();

    // One address gets its share and no more. Once the shared places (all
    // but a quarter) are held, the rest are kept for addresses holding none.
    auto first = openIdle(port, "127.0.0.1", 6);
    auto second = openIdle(port, "127.0.0.2", 4);
    auto third = openIdle(port, "127.0.0.3", 4);
    EXPECT_EQ(countRefused(first), 2u);
    EXPECT_EQ(countRefused(second), 0u);
    EXPECT_EQ(countRefused(third), 3u);
    auto fourth = openIdle(port, "127.0.0.4", 1);
    auto fifth = openIdle(port, "127.0.0.5", 1);
    auto sixth = openIdle(port, "127.0.0.6", 1);
    EXPECT_EQ(countRefused(fourth) + countRefused(fifth) + countRefused(sixth), 0u);

    // Full: a newcomer still gets in, at the cost of the oldest idle
    // connection of the address holding the most.
    EXPECT_TRUE(serverAnswers(port, "::1")) << server().log();
    EXPECT_EQ(countRefused(first), 3u);
    EXPECT_EQ(countRefused(second), 0u);

    // Places come back as soon as their holders leave.
    second.clear();
    third.clear();
    EXPECT_TRUE(eventually([&] { return serverAnswers(port); })) << server().log();

    // A burst far beyond every cap changes nothing for the others.
    auto burst = openIdle(port, "127.0.0.7", 300);
    EXPECT_TRUE(serverAnswers(port, "::1"));
}

TEST_F(MasterServerTest, SpoofedAnnouncementsChangeNothing) {
    startServer();
    ASSERT_EQ(leaseChannel("#lan", kOwner, kClientTimeout), MasterResult::Ok);
    UdpTestSocket host;
    char text[kAnnouncementBufferSize] = {};
    size_t length = formatHostAnnouncement(text, sizeof text, "#lan", kOwner, false, 2);
    ASSERT_TRUE(host.sendTo(std::string(text, length), "127.0.0.1", server().udpPort()));

    UdpTestSocket spoofer("127.0.0.2");
    const std::string wrongCase = "0123456789ABCDEF0123456789abcdef01234567";
    const std::vector<std::string> forged = {
        "host #lan wrongcode -public 1 -players 9",
        "host #LAN " + wrongCase + " -public 1 -players 9",
        "host #lan  -public 1 -players 9",
        "host #free anycode -public 1 -players 5",
        "host #lan " + std::string(kOwner) + " -public 1 -players 99999999999",
        "host #lan " + std::string(kOwner) + " -public 2 -players 9",
        "host #lan " + std::string(kOwner) + " -public 1 -players 9 extra",
        "join",
        "",
        "x",
        allBytes(),
        std::string(60000, 'h'),
    };
    for (const std::string &datagram : forged)
        ASSERT_TRUE(spoofer.sendTo(datagram, "127.0.0.1", server().udpPort()));
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "#s" + std::to_string(i);
        spoofer.sendTo("host " + name + " code" + std::to_string(i) + " -public 1 -players 3",
                       "127.0.0.1", server().udpPort());
    }
    // The flood may overflow the server's socket buffer, so the owner keeps
    // announcing, as a real host does every second.
    length = formatHostAnnouncement(text, sizeof text, "#lan", kOwner, false, 4);
    std::vector<ChannelListEntry> entries;
    ASSERT_TRUE(eventually([&] {
        host.sendTo(std::string(text, length), "127.0.0.1", server().udpPort());
        entries.clear();
        return listChannels(entries, kClientTimeout) == MasterResult::Ok && entries.size() == 1 &&
               entries[0].clients == 3;
    }));
    EXPECT_STREQ(entries[0].name, "#lan");

    sockaddr_storage address;
    const socklen_t addressLength = socketAddress("127.0.0.1", server().udpPort(), &address);
    char found[256] = {};
    uint16_t foundPort = 0;
    ASSERT_EQ(lookupChannel("#lan", reinterpret_cast<sockaddr *>(&address), addressLength, found,
                            sizeof found, &foundPort, kClientTimeout),
              LookupResult::Found);
    EXPECT_EQ(foundPort, host.port());
    EXPECT_EQ(lookupChannel("#free", reinterpret_cast<sockaddr *>(&address), addressLength, found,
                            sizeof found, &foundPort, kClientTimeout),
              LookupResult::NotFound);
}

// However many joins arrive, from one address or many, the host gets only
// a bounded number of NAT requests.
struct FloodCase {
    const char *name;
    int sources;
    int joinsEach;
};

class JoinFloodTest : public MasterServerTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(JoinFloodTest, HostGetsABoundedNumberOfRequests) {
    startServer();
    ASSERT_EQ(leaseChannel("#lan", kOwner, kClientTimeout), MasterResult::Ok);
    UdpTestSocket host;
    char text[kAnnouncementBufferSize] = {};
    const size_t length = formatHostAnnouncement(text, sizeof text, "#lan", kOwner, false, 1);
    ASSERT_TRUE(host.sendTo(std::string(text, length), "127.0.0.1", server().udpPort()));

    const FloodCase &c = GetParam();
    std::vector<std::unique_ptr<UdpTestSocket>> joiners;
    for (int i = 0; i < c.sources; ++i) {
        const std::string address = "127.0.1." + std::to_string(10 + i);
        joiners.push_back(std::make_unique<UdpTestSocket>(address.c_str()));
        ASSERT_TRUE(joiners.back()->isOpen());
    }
    for (int round = 0; round < c.joinsEach; ++round) {
        for (const auto &joiner : joiners)
            joiner->sendTo(std::string("join #lan"), "127.0.0.1", server().udpPort());
    }
    const auto requests = host.drain(std::chrono::milliseconds(300));
    EXPECT_GE(requests.size(), 1u);
    EXPECT_LE(requests.size(), 40u);
}

INSTANTIATE_TEST_SUITE_P(Robustness, JoinFloodTest,
                         ::testing::Values(FloodCase{"OneSource", 1, 200},
                                           FloodCase{"ManySources", 40, 5}),
                         [](const ::testing::TestParamInfo<FloodCase> &info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace brindle::test

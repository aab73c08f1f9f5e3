// Attacks on the real server from many loopback addresses, each asserting
// what the legitimate owner or client still gets.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "master/channel_ownership.h"
#include "master/master_client.h"
#include "master/master_wire.h"
#include "master_server_fixture.h"
#include "support/udp_test_socket.h"

namespace brindle::test {
namespace {

std::string randomCode() {
    return makeChannelCode().toStdString();
}

// One request line from a chosen loopback address; the reply without its
// line end, or "(closed)" when the server closed without a line.
std::string requestFrom(const char *source, uint16_t port, const std::string &line) {
    TcpTestConnection connection("127.0.0.1", port, source);
    if (!connection.isOpen() || !connection.send(line + "\r\n"))
        return "(no connection)";
    const std::optional<std::string> reply = connection.readUntilClosed();
    if (!reply || reply->empty())
        return "(closed)";
    return reply->substr(0, reply->find_first_of("\r\n"));
}

std::string attackerAddress(int index) {
    return "127.0.2." + std::to_string(1 + index % 250);
}

struct Lookup {
    LookupResult result = LookupResult::Unreachable;
    uint16_t port = 0;
};

Lookup lookupAt(uint16_t serverPort, const char *channel) {
    sockaddr_storage address;
    const socklen_t length = socketAddress("127.0.0.1", serverPort, &address);
    char host[256] = {};
    Lookup lookup;
    lookup.result = lookupChannel(channel, reinterpret_cast<sockaddr *>(&address), length, host,
                                  sizeof host, &lookup.port, kClientTimeout);
    return lookup;
}

bool announce(const UdpTestSocket &from, uint16_t serverPort, const std::string &channel,
              const std::string &code) {
    char text[kAnnouncementBufferSize] = {};
    const size_t length =
        formatHostAnnouncement(text, sizeof text, channel.c_str(), code.c_str(), false, 1);
    return length > 0 && from.sendTo(std::string(text, length), "127.0.0.1", serverPort);
}

// Guesses spread over many addresses so no single address stands out,
// against a code of 160 random bits; the owner checks in from an address it
// never used before each time.
enum class Guess { Verify, Lease, Announce };

struct GuessCase {
    const char *name;
    Guess guess;
};

class GuessingTest : public MasterServerTest, public ::testing::WithParamInterface<GuessCase> {};

TEST_P(GuessingTest, RandomGuessesFromManyAddressesNeitherTakeNorLockTheChannel) {
    constexpr int kGuesses = 400;
    startServer();
    const uint16_t port = server().tcpPort();
    const std::string owner = randomCode();
    ASSERT_EQ(requestFrom("127.0.0.1", port, "lease-channel #lan " + owner), "ok");
    UdpTestSocket ownerHost("127.0.0.1");
    ASSERT_TRUE(announce(ownerHost, server().udpPort(), "#lan", owner));
    ASSERT_TRUE(eventually([&] { return lookupAt(port, "#lan").port == ownerHost.port(); }));

    std::vector<std::unique_ptr<UdpTestSocket>> attackerHosts;
    int accepted = 0;
    for (int i = 0; i < kGuesses; ++i) {
        const std::string code = randomCode();
        const std::string source = attackerAddress(i);
        switch (GetParam().guess) {
            case Guess::Verify:
                accepted +=
                    requestFrom(source.c_str(), port, "verify-channel #lan " + code) == "ok";
                break;
            case Guess::Lease:
                accepted += requestFrom(source.c_str(), port, "lease-channel #lan " + code) == "ok";
                break;
            case Guess::Announce:
                attackerHosts.push_back(std::make_unique<UdpTestSocket>(source.c_str()));
                announce(*attackerHosts.back(), server().udpPort(), "#lan", code);
                break;
        }
        if (i % 100 == 50) {
            const std::string moved = "127.0.5." + std::to_string(1 + i / 100);
            EXPECT_EQ(requestFrom(moved.c_str(), port, "verify-channel #lan " + owner), "ok")
                << "after " << i << " guesses";
        }
    }
    EXPECT_EQ(accepted, 0);
    // Datagrams are handled in order: once a later announcement of another
    // channel is in, every guess before it was judged.
    const std::string fenceCode(40, 'f');
    ASSERT_EQ(requestFrom("127.0.3.1", port, "lease-channel #fence " + fenceCode), "ok");
    UdpTestSocket fence("127.0.3.1");
    ASSERT_TRUE(announce(fence, server().udpPort(), "#fence", fenceCode));
    ASSERT_TRUE(eventually([&] { return lookupAt(port, "#fence").result == LookupResult::Found; }));
    EXPECT_EQ(lookupAt(port, "#lan").port, ownerHost.port());
    EXPECT_EQ(requestFrom("127.0.6.1", port, "verify-channel #lan " + owner), "ok");
    // The guesses ran into the budgets, which bound what they cost.
    EXPECT_NE(server().log().find("too many wrong codes"), std::string::npos) << server().log();
}

INSTANTIATE_TEST_SUITE_P(Attacks, GuessingTest,
                         ::testing::Values(GuessCase{"Verify", Guess::Verify},
                                           GuessCase{"Lease", Guess::Lease},
                                           GuessCase{"Announce", Guess::Announce}),
                         [](const ::testing::TestParamInfo<GuessCase> &info) {
                             return info.param.name;
                         });

TEST_F(MasterServerTest, OwnerAtANewAddressIsNotLockedOutByWrongCodesFromAnother) {
    startServer();
    const uint16_t port = server().tcpPort();
    const std::string owner = randomCode();
    ASSERT_EQ(requestFrom("127.0.0.2", port, "lease-channel #lan " + owner), "ok");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(requestFrom("127.0.0.3", port, "verify-channel #lan " + randomCode()), "taken");
    EXPECT_EQ(requestFrom("127.0.0.4", port, "verify-channel #lan " + owner), "ok");
    EXPECT_EQ(requestFrom("127.0.0.4", port, "lease-channel #lan " + owner), "ok");
    // The guesser's own address gets the right code accepted too.
    EXPECT_EQ(requestFrom("127.0.0.3", port, "verify-channel #lan " + owner), "ok");
}

// Room for the crowds of connections below in this process.
void raiseOpenFilesLimit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

using Holders = std::vector<std::unique_ptr<TcpTestConnection>>;

// Idle connections, perSource from each of sources addresses 127.0.4.x.
Holders holdIdle(uint16_t port, int sources, int perSource) {
    Holders holders;
    for (int s = 0; s < sources; ++s) {
        const std::string address = "127.0.4." + std::to_string(1 + s);
        for (int i = 0; i < perSource; ++i)
            holders.push_back(
                std::make_unique<TcpTestConnection>("127.0.0.1", port, address.c_str()));
    }
    return holders;
}

int servedGetIps(uint16_t port, int attempts) {
    int served = 0;
    for (int i = 0; i < attempts; ++i)
        served += requestFrom("127.0.9.1", port, "get-ip") == "127.0.9.1";
    return served;
}

TEST_F(MasterServerTest, IdleConnectionsFromManySourcesLeaveRoomForARequest) {
    raiseOpenFilesLimit();
    startServer();
    const Holders holders = holdIdle(server().tcpPort(), 40, 16);
    EXPECT_EQ(servedGetIps(server().tcpPort(), 10), 10) << server().log();
}

// With fewer descriptors than connections allowed, the server neither spins
// on failing accepts nor stops serving.
TEST_F(MasterServerTest, DescriptorLimitNeitherSpinsNorLocksOutARequest) {
    constexpr unsigned kOpenFiles = 64;
    constexpr std::chrono::milliseconds kWatch{1000};
    raiseOpenFilesLimit();
    startServer({}, "127.0.0.1", kOpenFiles);
    const Holders holders = holdIdle(server().tcpPort(), 8, 16);
    const std::chrono::milliseconds before = server().cpuTime();
    std::this_thread::sleep_for(kWatch);
    const std::chrono::milliseconds used = server().cpuTime() - before;
    EXPECT_LT(used.count(), kWatch.count() / 10) << "the server spun";
    EXPECT_EQ(servedGetIps(server().tcpPort(), 5), 5) << server().log();
}

// Someone who owns channels can announce them from any address they forge,
// say a victim's, and have joins from everywhere make the server send it
// NAT requests. However many channels point there, the victim gets few.
TEST_F(MasterServerTest, NatRequestsToOneAddressAreCappedAcrossChannels) {
    constexpr int kChannels = 12;
    constexpr int kJoiners = 30;
    constexpr size_t kMostRequests = 40;
    startServer();
    const uint16_t port = server().tcpPort();
    UdpTestSocket victim("127.0.5.1");
    ASSERT_TRUE(victim.isOpen());
    const std::string code(40, 'c');
    for (int c = 0; c < kChannels; ++c) {
        const std::string channel = "#r" + std::to_string(c);
        const std::string source = "127.0.6." + std::to_string(1 + c);
        ASSERT_EQ(requestFrom(source.c_str(), port, "lease-channel " + channel + " " + code), "ok");
        ASSERT_TRUE(announce(victim, server().udpPort(), channel, code));
    }
    const std::string last = "#r" + std::to_string(kChannels - 1);
    ASSERT_TRUE(
        eventually([&] { return lookupAt(port, last.c_str()).result == LookupResult::Found; }));

    std::vector<std::unique_ptr<UdpTestSocket>> joiners;
    for (int j = 0; j < kJoiners; ++j) {
        const std::string address = "127.0.7." + std::to_string(1 + j);
        joiners.push_back(std::make_unique<UdpTestSocket>(address.c_str()));
    }
    for (int c = 0; c < kChannels; ++c) {
        for (const auto &joiner : joiners)
            joiner->sendTo("join #r" + std::to_string(c), "127.0.0.1", server().udpPort());
    }
    const auto requests = victim.drain(std::chrono::milliseconds(300));
    EXPECT_GE(requests.size(), 1u);
    EXPECT_LE(requests.size(), kMostRequests);
}

// Hundreds of addresses each lease all they may and never host. A newcomer
// still gets a channel, and a channel in use is untouched.
TEST_F(MasterServerTest, LeaseFloodFromManySourcesLeavesRoomForANewChannel) {
    constexpr int kSources = 150;
    constexpr int kLeasesEach = 20;
    startServer({"--max-channels", "400"});
    const uint16_t port = server().tcpPort();
    const std::string owner(40, 'a');
    ASSERT_EQ(requestFrom("127.0.0.1", port, "lease-channel #inuse " + owner), "ok");
    UdpTestSocket host("127.0.0.1");
    ASSERT_TRUE(announce(host, server().udpPort(), "#inuse", owner));
    ASSERT_TRUE(eventually([&] { return lookupAt(port, "#inuse").result == LookupResult::Found; }));

    for (int s = 0; s < kSources; ++s) {
        const std::string source = "127.0.8." + std::to_string(1 + s);
        for (int i = 0; i < kLeasesEach; ++i) {
            const std::string channel = "#f" + std::to_string(s) + "x" + std::to_string(i);
            requestFrom(source.c_str(), port, "lease-channel " + channel + " " + owner);
        }
    }
    const std::string mine(40, 'e');
    EXPECT_EQ(requestFrom("127.0.9.1", port, "lease-channel #mine " + mine), "ok")
        << server().log();
    EXPECT_EQ(requestFrom("127.0.9.1", port, "verify-channel #mine " + mine), "ok");
    EXPECT_EQ(requestFrom("127.0.0.1", port, "verify-channel #inuse " + owner), "ok");
}

// A lease nobody hosts under lapses after the unconfirmed expiry, however
// often it is verified; one whose host announced lives on.
TEST_F(MasterServerTest, UnconfirmedLeaseLapsesAndAnnouncedOneLivesOn) {
    startServer({"--unconfirmed-expiry", "1s"});
    const uint16_t port = server().tcpPort();
    const std::string code(40, 'a');
    const std::string other(40, 'b');
    ASSERT_EQ(requestFrom("127.0.0.1", port, "lease-channel #idle " + code), "ok");
    ASSERT_EQ(requestFrom("127.0.0.1", port, "lease-channel #hosted " + code), "ok");
    UdpTestSocket host("127.0.0.1");
    ASSERT_TRUE(announce(host, server().udpPort(), "#hosted", code));
    ASSERT_TRUE(
        eventually([&] { return lookupAt(port, "#hosted").result == LookupResult::Found; }));

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        requestFrom("127.0.0.1", port, "verify-channel #idle " + code);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(requestFrom("127.0.9.1", port, "lease-channel #idle " + other), "ok");
    EXPECT_EQ(requestFrom("127.0.9.1", port, "lease-channel #hosted " + other), "taken");
}

}  // namespace
}  // namespace brindle::test

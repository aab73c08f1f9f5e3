// Attacks on the real server from many loopback addresses, each asserting
// what the legitimate owner or client still gets.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include "master/master_client.h"
#include "master/master_wire.h"
#include "master_server_fixture.h"
#include "support/udp_test_socket.h"

namespace brindle::test {
namespace {

// What an old client made its code from: the SHA-1 of the second it leased.
std::string timeBasedCode(long long second)
{
    return QCryptographicHash::hash(QByteArray::number(second), QCryptographicHash::Sha1)
        .toHex()
        .toStdString();
}

// One request line from a chosen loopback address; the reply without its
// line end, or "(closed)" when the server closed without a line.
std::string requestFrom(const char *source, uint16_t port, const std::string &line)
{
    TcpTestConnection connection("127.0.0.1", port, source);
    if (!connection.isOpen() || !connection.send(line + "\r\n"))
        return "(no connection)";
    const std::optional<std::string> reply = connection.readUntilClosed();
    if (!reply || reply->empty())
        return "(closed)";
    return reply->substr(0, reply->find_first_of("\r\n"));
}

std::string attackerAddress(int index)
{
    return "127.0.2." + std::to_string(1 + index % 250);
}

struct Lookup {
    int result = -1;
    uint16_t port = 0;
};

Lookup lookupAt(uint16_t serverPort, const char *channel)
{
    sockaddr_storage address;
    const socklen_t length = socketAddress("127.0.0.1", serverPort, &address);
    char host[256] = {};
    Lookup lookup;
    lookup.result = lookupChannel(channel, reinterpret_cast<sockaddr *>(&address), length, host,
                                  sizeof host, &lookup.port, kClientTimeout);
    return lookup;
}

bool announce(const UdpTestSocket &from, uint16_t serverPort, const std::string &channel,
              const std::string &code)
{
    char text[kAnnouncementBufferSize] = {};
    const size_t length =
        formatHostAnnouncement(text, sizeof text, channel.c_str(), code.c_str(), false, 1);
    return length > 0 && from.sendTo(std::string(text, length), "127.0.0.1", serverPort);
}

// An attacker who saw the channel appear knows roughly when its code was
// made and tries every second around it, spread over many addresses so no
// single address stands out. The right second lies well inside the run.
enum class Guess { Verify, Lease, Announce };

struct GuessCase {
    const char *name;
    Guess guess;
};

class GuessingTest : public MasterServerTest, public ::testing::WithParamInterface<GuessCase> {};

TEST_P(GuessingTest, TimeBasedCodeIsNotFoundAndTheOwnerKeepsItsChannel)
{
    constexpr long long kLeasedAt = 1700000000;
    constexpr int kGuesses = 400;
    constexpr int kRightGuess = 150;
    startServer();
    const uint16_t port = server().tcpPort();
    const std::string owner = timeBasedCode(kLeasedAt);
    ASSERT_EQ(requestFrom("127.0.0.1", port, "lease-channel #lan " + owner), "ok");
    UdpTestSocket ownerHost("127.0.0.1");
    ASSERT_TRUE(announce(ownerHost, server().udpPort(), "#lan", owner));
    ASSERT_TRUE(eventually([&] { return lookupAt(port, "#lan").port == ownerHost.port(); }));

    std::vector<std::unique_ptr<UdpTestSocket>> attackerHosts;
    int accepted = 0;
    for (int i = 0; i < kGuesses; ++i) {
        const std::string code = timeBasedCode(kLeasedAt - kRightGuess + i);
        const std::string source = attackerAddress(i);
        switch (GetParam().guess) {
        case Guess::Verify:
            accepted += requestFrom(source.c_str(), port, "verify-channel #lan " + code) == "ok";
            break;
        case Guess::Lease:
            accepted += requestFrom(source.c_str(), port, "lease-channel #lan " + code) == "ok";
            break;
        case Guess::Announce:
            attackerHosts.push_back(std::make_unique<UdpTestSocket>(source.c_str()));
            announce(*attackerHosts.back(), server().udpPort(), "#lan", code);
            break;
        }
        // The owner, verifying in the middle of the run, is never refused.
        if (i % 100 == 50) {
            EXPECT_EQ(requestFrom("127.0.0.1", port, "verify-channel #lan " + owner), "ok")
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
    ASSERT_TRUE(eventually([&] { return lookupAt(port, "#fence").result == kLookupOk; }));
    EXPECT_EQ(lookupAt(port, "#lan").port, ownerHost.port());
    EXPECT_EQ(requestFrom("127.0.0.1", port, "verify-channel #lan " + owner), "ok");
}

INSTANTIATE_TEST_SUITE_P(Attacks, GuessingTest,
                         ::testing::Values(GuessCase{"Verify", Guess::Verify},
                                           GuessCase{"Lease", Guess::Lease},
                                           GuessCase{"Announce", Guess::Announce}),
                         [](const ::testing::TestParamInfo<GuessCase> &info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace brindle::test

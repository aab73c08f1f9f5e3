// "probe-port N" against the real server: one PING to the caller's own
// address and port N from a port the caller never talked to, "ok" once the
// PONG is back, "no-reply" otherwise, and never more than a person needs.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "master_server_fixture.h"
#include "support/privilege.h"
#include "support/udp_test_socket.h"

namespace brindle::test {
namespace {

constexpr std::chrono::milliseconds kProbeWait{2000};
// The server's wait and a generous margin for a loaded machine.
constexpr std::chrono::milliseconds kProbeReplyCap{6000};

std::string probeRequest(uint16_t port) {
    return "probe-port " + std::to_string(port) + "\r\n";
}

// Plays the caller's open port: answers every PING with a PONG, from the
// socket the PING arrived at or, with replyFrom set, from another one.
class PingAnswerer {
public:
    explicit PingAnswerer(UdpTestSocket &socket, const UdpTestSocket *replyFrom = nullptr)
        : thread_([this, &socket, replyFrom] {
              const auto end = std::chrono::steady_clock::now() + kProbeReplyCap;
              while (!stop_ && std::chrono::steady_clock::now() < end) {
                  const std::optional<UdpTestSocket::Datagram> got =
                      socket.receive(std::chrono::milliseconds(50));
                  if (!got)
                      continue;
                  pings_ += std::string(got->bytes.begin(), got->bytes.end()) == "PING";
                  sourcePort_ = got->sourcePort();
                  const UdpTestSocket &sender = replyFrom != nullptr ? *replyFrom : socket;
                  sender.sendTo("PONG", sender.family() == AF_INET6 ? "::1" : "127.0.0.1",
                                got->sourcePort());
              }
          }) {}
    ~PingAnswerer() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int pings() const { return pings_; }
    uint16_t sourcePort() const { return sourcePort_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> pings_{0};
    std::atomic<uint16_t> sourcePort_{0};
    std::thread thread_;
};

// A UDP port on which nothing listens now.
uint16_t closedPort(const char *host = "127.0.0.1") {
    UdpTestSocket socket(host);
    return socket.port();
}

using PortProbeTest = MasterServerTest;

TEST_F(PortProbeTest, OpenPortIsOkAndThePingComesFromAPortTheCallerNeverUsed) {
    startServer();
    UdpTestSocket open("127.0.0.1");
    ASSERT_TRUE(open.isOpen());
    PingAnswerer answerer(open);
    const std::optional<std::string> reply =
        tcpExchange("127.0.0.1", server().tcpPort(), probeRequest(open.port()), kProbeReplyCap);
    answerer.stop();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "ok\r\n");
    EXPECT_EQ(answerer.pings(), 1);
    EXPECT_NE(answerer.sourcePort(), server().udpPort());
    EXPECT_NE(answerer.sourcePort(), server().tcpPort());
}

TEST_F(PortProbeTest, CallerOverIpv6IsProbedOverIpv6) {
    startServer();
    UdpTestSocket open("::1");
    if (!open.isOpen())
        BRINDLE_SKIP_OR_FAIL("no IPv6 loopback on this machine");
    PingAnswerer answerer(open);
    const std::optional<std::string> reply =
        tcpExchange("::1", server().tcpPort(), probeRequest(open.port()), kProbeReplyCap);
    answerer.stop();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "ok\r\n");
    EXPECT_EQ(answerer.pings(), 1);
}

TEST_F(PortProbeTest, PortThatRefusesIsNoReplyAtOnce) {
    startServer();
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> reply =
        tcpExchange("127.0.0.1", server().tcpPort(), probeRequest(closedPort()), kProbeReplyCap);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "no-reply\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kProbeWait);
}

TEST_F(PortProbeTest, SilentPortIsNoReplyAfterTheWait) {
    startServer();
    UdpTestSocket silent("127.0.0.1");
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> reply =
        tcpExchange("127.0.0.1", server().tcpPort(), probeRequest(silent.port()), kProbeReplyCap);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "no-reply\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, kProbeWait);
    const std::optional<UdpTestSocket::Datagram> ping = silent.receive();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(std::string(ping->bytes.begin(), ping->bytes.end()), "PING");
}

// What a NAT mapping made by the caller's own traffic would let through is
// a PONG from elsewhere: it proves nothing about port N.
TEST_F(PortProbeTest, PongFromAnotherPortIsNoReply) {
    startServer();
    UdpTestSocket probed("127.0.0.1");
    UdpTestSocket elsewhere("127.0.0.1");
    PingAnswerer answerer(probed, &elsewhere);
    const std::optional<std::string> reply =
        tcpExchange("127.0.0.1", server().tcpPort(), probeRequest(probed.port()), kProbeReplyCap);
    answerer.stop();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "no-reply\r\n");
    EXPECT_EQ(answerer.pings(), 1);
}

// The caller chooses the port only: the PING goes to the address the
// request came from, and a line that names another address is refused.
TEST_F(PortProbeTest, PingGoesOnlyToTheCallersOwnAddress) {
    startServer();
    UdpTestSocket caller("127.0.0.3");
    UdpTestSocket bystander("127.0.0.2", caller.port());
    ASSERT_TRUE(caller.isOpen());
    ASSERT_TRUE(bystander.isOpen());
    PingAnswerer answerer(caller);

    TcpTestConnection connection("127.0.0.1", server().tcpPort(), "127.0.0.3");
    ASSERT_TRUE(connection.send(probeRequest(caller.port())));
    const std::optional<std::string> reply = connection.readUntilClosed(kProbeReplyCap);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "ok\r\n");

    const std::optional<std::string> aimed = tcpExchange(
        "127.0.0.1", server().tcpPort(),
        "probe-port " + std::to_string(caller.port()) + " 127.0.0.2\r\n", kProbeReplyCap);
    answerer.stop();
    ASSERT_TRUE(aimed.has_value());
    EXPECT_EQ(*aimed, "error\r\n");
    EXPECT_EQ(answerer.pings(), 1);
    EXPECT_TRUE(bystander.drain(std::chrono::milliseconds(200)).empty());
}

TEST_F(PortProbeTest, CallerThatProbesTooOftenIsToldBusyAndOthersAreNot) {
    startServer();
    UdpTestSocket silentElsewhere("127.0.0.4");
    int busy = 0;
    int probed = 0;
    // The burst allows a few probes; past it every further one is refused.
    for (int i = 0; i < 8; ++i) {
        const std::optional<std::string> reply = tcpExchange(
            "127.0.0.1", server().tcpPort(), probeRequest(closedPort()), kProbeReplyCap);
        ASSERT_TRUE(reply.has_value());
        busy += *reply == "busy\r\n";
        probed += *reply == "no-reply\r\n";
    }
    EXPECT_GE(probed, 1);
    EXPECT_LE(probed, 4);
    EXPECT_EQ(busy + probed, 8);

    TcpTestConnection other("127.0.0.1", server().tcpPort(), "127.0.0.4");
    ASSERT_TRUE(other.send(probeRequest(closedPort("127.0.0.4"))));
    const std::optional<std::string> reply = other.readUntilClosed(kProbeReplyCap);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "no-reply\r\n");
}

// A caller that leaves while its probe waits costs nothing afterwards, and
// the server serves the next request.
TEST_F(PortProbeTest, CallerLeavingDuringTheProbeLeavesTheServerServing) {
    startServer();
    UdpTestSocket silent("127.0.0.1");
    {
        TcpTestConnection connection("127.0.0.1", server().tcpPort());
        ASSERT_TRUE(connection.send(probeRequest(silent.port())));
        ASSERT_TRUE(silent.receive().has_value());
    }
    const std::optional<std::string> reply =
        tcpExchange("127.0.0.1", server().tcpPort(), "get-ip\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "127.0.0.1\r\n");
}

}  // namespace
}  // namespace brindle::test

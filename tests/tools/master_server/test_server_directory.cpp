// The channel directory against the real server: every public channel
// looked up and pinged, within what the server lets one address hold.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include "master/channel_directory.h"
#include "master/master_client.h"
#include "master/master_wire.h"
#include "master_server_fixture.h"
#include "support/udp_test_socket.h"
#include "tunnel/control_codes.h"

namespace brindle::test {
namespace {

constexpr int kChannels = 40;
// Forty channels are more than one owner address may lease, so the loop below spreads them over
// three owners, and the cap bounds the polling loop so a directory that never finishes fails the
// test instead of hanging it.
constexpr std::chrono::seconds kDirectoryCap{10};

// Pads the decimal index with 'c' on the left to 40 characters, so each channel gets a distinct
// code of the same length: index 7 gives 39 'c' followed by "7", index 23 gives 38 'c' followed by
// "23".
std::string codeOf(int i) {
    const std::string digits = std::to_string(i);
    return std::string(40 - digits.size(), 'c') + digits;
}

// Answers every PING waiting on the hosts' sockets.
void answerPings(const std::vector<std::unique_ptr<UdpTestSocket>> &hosts) {
    for (const auto &host : hosts) {
        // A zero timeout drains only what already waits and returns at once, so the caller's
        // polling loop keeps its pace; the reply goes back to the exact source address and port of
        // each PING.
        while (const auto ping = host->receive(std::chrono::milliseconds(0))) {
            sockaddr_storage source = ping->source;
            char text[INET6_ADDRSTRLEN] = {};
            // The source is read as IPv4, which holds because every host socket is bound to a
            // 127.0.11.x address.
            const auto &v4 = reinterpret_cast<const sockaddr_in &>(source);
            inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            host->sendTo(std::vector<uint8_t>(kProbeReplyCode.begin(), kProbeReplyCode.end()), text,
                         ping->sourcePort());
        }
    }
}

TEST_F(MasterServerTest, DirectoryPingsEveryChannelWithinThePerSourceLimit) {
    // A limit of 8 per source is far below the forty channels the directory pings from one
    // address, which is the point of the test.
    startServer({"--max-per-source", "8"});
    std::vector<std::unique_ptr<UdpTestSocket>> hosts;
    for (int i = 0; i < kChannels; ++i) {
        const std::string channel = "#d" + std::to_string(i);
        // Sixteen leases per address at most, so owners take turns.
        const std::string owner = "127.0.12." + std::to_string(1 + i / 16);
        TcpTestConnection lease("127.0.0.1", server().tcpPort(), owner.c_str());
        ASSERT_TRUE(lease.send("lease-channel " + channel + " " + codeOf(i) + "\r\n"));
        ASSERT_EQ(lease.readUntilClosed(), std::optional<std::string>("ok\r\n"));
        const std::string address = "127.0.11." + std::to_string(1 + i);
        hosts.push_back(std::make_unique<UdpTestSocket>(address.c_str()));
        char text[kAnnouncementBufferSize] = {};
        // Client counts cycle from 1 to 5 (index 7 announces 3), so the row comparison below
        // catches rows matched to the wrong channel.
        const size_t length =
            formatHostAnnouncement(text, sizeof text, channel.c_str(), codeOf(i).c_str(), false,
                                   static_cast<unsigned>(1 + i % 5));
        ASSERT_TRUE(
            hosts.back()->sendTo(std::string(text, length), "127.0.0.1", server().udpPort()));
    }
    std::vector<ChannelListEntry> listed;
    // Announcements are UDP and handled asynchronously, so this retries until all forty are
    // listed; the last successful list is kept as the expected order and counts.
    ASSERT_TRUE(eventually([&] {
        listed.clear();
        return listChannels(listed, kClientTimeout) == MasterResult::Ok &&
               listed.size() == kChannels;
    }));

    ChannelDirectory directory;
    ASSERT_TRUE(directory.start("127.0.0.1", server().tcpPort(), steadyClock().now()));
    const auto end = std::chrono::steady_clock::now() + kDirectoryCap;
    // Nothing else reads the host sockets, so pings must be answered here between directory steps;
    // the 5 ms poll keeps both sides moving.
    while (!directory.finished() && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> set = directory.pollSet();
        ::poll(set.data(), set.size(), 5);
        directory.handle(set, steadyClock().now());
        answerPings(hosts);
    }
    ASSERT_TRUE(directory.finished());
    EXPECT_EQ(directory.error(), DirectoryError::None);
    const std::vector<DirectoryRow> rows = directory.rows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kChannels)) << server().log();
    // Rows are compared by index, so the directory must keep the order the server listed.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_STREQ(rows[i].name.c_str(), listed[i].name);
        EXPECT_EQ(rows[i].clients, listed[i].clients);
        EXPECT_GE(rows[i].ping, 0) << rows[i].name;
    }
    // No "refused" in the server log shows the directory stayed within the per-source limit while
    // pinging every channel.
    EXPECT_EQ(server().log().find("refused"), std::string::npos) << server().log();
}

}  // namespace
}  // namespace brindle::test

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using test::codeBytes;
using test::deliver;
using test::joinHost;
using test::settle;
using test::UdpTestSocket;

std::string textOf(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The next datagram's text, or "(nothing)" when none came within the cap.
std::string nextText(const UdpTestSocket &socket) {
    const auto datagram = socket.receive();
    return datagram ? textOf(datagram->bytes) : "(nothing)";
}

// These are the idle values: no socket, descriptor -1, receive returning -1 while
// captureAndForward returns 0, and a balance target of 0.
TEST(TunnelStart, FreshTunnelIsIdle) {
    Tunnel tunnel;
    EXPECT_FALSE(tunnel.socketOpen());
    EXPECT_FALSE(tunnel.isActive());
    EXPECT_EQ(tunnel.mode(), TunnelMode::None);
    EXPECT_EQ(tunnel.family(), AF_UNSPEC);
    EXPECT_EQ(tunnel.socketDescriptor(), -1);
    EXPECT_EQ(tunnel.receive(15), -1);
    EXPECT_EQ(tunnel.captureAndForward(15, true), 0);
    EXPECT_EQ(tunnel.balanceTarget(), 0u);
}

TEST(TunnelStart, HostIsActiveAtOnceAndRefusesASecondStart) {
    Tunnel host;
    // Port 0 lets the kernel choose, so a nonzero localPort shows the bind took place.
    ASSERT_EQ(host.startHosting(SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
    EXPECT_TRUE(host.isActive());
    EXPECT_EQ(host.mode(), TunnelMode::Host);
    EXPECT_EQ(host.family(), AF_INET6);
    const uint16_t port = host.localPort();
    const int descriptor = host.socketDescriptor();
    EXPECT_NE(port, 0);

    // Every kind of start, as host or client and by address, text or channel, is refused with
    // AlreadyRunning and leaves the port, descriptor, mode and peers unchanged.
    EXPECT_EQ(host.startHosting(SocketAddress::wildcard(AF_INET6, 0)),
              TunnelResult::AlreadyRunning);
    EXPECT_EQ(host.startHostingOn("127.0.0.1", 0), TunnelResult::AlreadyRunning);
    EXPECT_EQ(host.connectTo(SocketAddress::fromNumeric("127.0.0.1", 9)),
              TunnelResult::AlreadyRunning);
    EXPECT_EQ(host.connectToChannel("#lan", SocketAddress::fromNumeric("127.0.0.1", 9)),
              TunnelResult::AlreadyRunning);
    EXPECT_EQ(host.localPort(), port);
    EXPECT_EQ(host.socketDescriptor(), descriptor);
    EXPECT_EQ(host.mode(), TunnelMode::Host);
    EXPECT_TRUE(host.peers().empty());
}

TEST(TunnelStart, JoiningClientRefusesASecondStart) {
    UdpTestSocket hostSocket("127.0.0.2");
    Tunnel client;
    // Ok comes back although the fake host never answers. The client counts the host as its one
    // peer but stays inactive until a welcome arrives.
    ASSERT_EQ(client.connectToHost("127.0.0.2", hostSocket.port()), TunnelResult::Ok);
    EXPECT_FALSE(client.isActive());
    EXPECT_EQ(client.connectToHost("127.0.0.2", hostSocket.port()), TunnelResult::AlreadyRunning);
    EXPECT_EQ(client.startHosting(SocketAddress::wildcard(AF_INET6, 0)),
              TunnelResult::AlreadyRunning);
    EXPECT_EQ(client.peers().size(), 1u);
    EXPECT_EQ(client.mode(), TunnelMode::Client);
}

TEST(TunnelStart, UnsetAddressLeavesNoSocketAndNoPeer) {
    Tunnel host;
    // An unset address fails differently by role (SocketFailed for a host, ResolveFailed for a
    // client), and neither leaves a socket or a peer behind.
    EXPECT_EQ(host.startHosting(SocketAddress()), TunnelResult::SocketFailed);
    EXPECT_FALSE(host.socketOpen());
    EXPECT_EQ(host.socketDescriptor(), -1);
    Tunnel client;
    EXPECT_EQ(client.connectTo(SocketAddress()), TunnelResult::ResolveFailed);
    EXPECT_FALSE(client.socketOpen());
    EXPECT_TRUE(client.peers().empty());
}

TEST(TunnelStart, BindToForeignAddressFails) {
    Tunnel host;
    EXPECT_EQ(host.startHosting(SocketAddress::fromNumeric("192.0.2.1", 0)),
              TunnelResult::BindFailed);
    EXPECT_FALSE(host.socketOpen());
    EXPECT_EQ(host.mode(), TunnelMode::Host);
    EXPECT_FALSE(host.isActive());
}

TEST(TunnelStart, BindToTakenPortFails) {
    Tunnel first;
    ASSERT_EQ(first.startHosting(SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
    Tunnel second;
    // A wildcard bind to the port the first tunnel already holds gives BindFailed.
    EXPECT_EQ(second.startHosting(SocketAddress::wildcard(AF_INET6, first.localPort())),
              TunnelResult::BindFailed);
}

// hostText is what connectToHost is given, socketHost is where the fake host listens, and mapped
// says whether the peer address must be an IPv4-mapped IPv6 one.
struct ConnectCase {
    const char *name;
    const char *hostText;
    const char *socketHost;
    bool mapped;
};

class TunnelConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(TunnelConnect, SendsHelloFromAnIpv6Socket) {
    const ConnectCase &c = GetParam();
    UdpTestSocket hostSocket(c.socketHost);
    ASSERT_TRUE(hostSocket.isOpen());
    Tunnel client;
    ASSERT_EQ(client.connectToHost(c.hostText, hostSocket.port()), TunnelResult::Ok);
    EXPECT_EQ(client.family(), AF_INET6);
    EXPECT_EQ(client.mode(), TunnelMode::Client);
    EXPECT_FALSE(client.isConnected());
    ASSERT_EQ(client.peers().size(), 1u);
    const SocketAddress &peer = client.peers()[0].address();
    EXPECT_EQ(peer.family(), AF_INET6);
    EXPECT_EQ(peer.isIpv4Mapped(), c.mapped);
    EXPECT_EQ(peer.port(), hostSocket.port());

    const auto hello = hostSocket.receive();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->bytes, codeBytes(kHelloCode));
}

INSTANTIATE_TEST_SUITE_P(Table, TunnelConnect,
                         ::testing::Values(ConnectCase{"Ipv4OnlyNameIsMapped", "127.0.0.1",
                                                       "127.0.0.1", true},
                                           ConnectCase{"Ipv6LiteralIsPlain", "::1", "::1", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TunnelJoin, UnresolvableTextGivesResolveFailed) {
    Tunnel client;
    // Empty text and null text both give ResolveFailed without opening a socket.
    EXPECT_EQ(client.connectToHost("", 5000), TunnelResult::ResolveFailed);
    EXPECT_EQ(client.startHostingOn(nullptr, 5000), TunnelResult::ResolveFailed);
    EXPECT_FALSE(client.socketOpen());
}

TEST(TunnelJoin, ClientBecomesConnectedOnlyByItsHostsWelcome) {
    UdpTestSocket hostSocket("127.0.0.2");
    UdpTestSocket stranger("127.0.0.3");
    Tunnel client;
    ASSERT_EQ(client.connectToHost("127.0.0.2", hostSocket.port()), TunnelResult::Ok);

    ASSERT_TRUE(stranger.sendTo(codeBytes(kWelcomeCode), "127.0.0.1", client.localPort()));
    const auto before = settle(client, hostSocket);
    ASSERT_EQ(before.size(), 1u);  // the hello of the start
    EXPECT_EQ(before[0], codeBytes(kHelloCode));
    EXPECT_FALSE(client.isActive());

    ASSERT_TRUE(hostSocket.sendTo(codeBytes(kWelcomeCode), "127.0.0.1", client.localPort()));
    ASSERT_GE(deliver(client), 0);
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(client.isActive());
}

TEST(TunnelJoin, RealClientJoinsRealHost) {
    auto host = test::startLoopbackHost();
    Tunnel client;
    ASSERT_EQ(client.connectToHost("127.0.0.1", host->localPort()), TunnelResult::Ok);
    // The host's deliver handles the hello and adds the client as a peer; the client's deliver
    // then handles the welcome that came back.
    ASSERT_GE(deliver(*host), 0);
    ASSERT_EQ(host->peers().size(), 1u);
    ASSERT_GE(deliver(client), 0);
    EXPECT_TRUE(client.isActive());

    // The client leaving tells the host, which forgets it.
    client.stop();
    // stop resets the mode, and the leave message sent to the host makes it drop the peer on its
    // next deliver.
    EXPECT_EQ(client.mode(), TunnelMode::None);
    ASSERT_GE(deliver(*host), 0);
    EXPECT_TRUE(host->peers().empty());
}

TEST(TunnelChannel, BeforeTheMasterIsKnownTouchesNoNetwork) {
    UdpTestSocket hostSocket("127.0.0.2");
    Tunnel client;
    // With no master set, the call fails before any socket is opened or peer added.
    EXPECT_EQ(
        client.connectToChannel("#lan", SocketAddress::fromNumeric("127.0.0.2", hostSocket.port())),
        TunnelResult::MasterUnreachable);
    EXPECT_FALSE(client.socketOpen());
    EXPECT_EQ(client.socketDescriptor(), -1);
    EXPECT_TRUE(client.peers().empty());
}

TEST(TunnelChannel, ConnectsToTheHostFoundAndAnnouncesTheJoin) {
    auto host = test::startLoopbackHost();
    UdpTestSocket masterUdp("127.0.0.1");
    ASSERT_TRUE(masterUdp.isOpen());

    Tunnel client;
    ASSERT_TRUE(client.setMasterServer("127.0.0.1", masterUdp.port()));
    ASSERT_EQ(client.connectToChannel(
                  "#lan", SocketAddress::fromNumeric("::ffff:127.0.0.1", host->localPort())),
              TunnelResult::Ok);

    const auto join = masterUdp.receive();
    ASSERT_TRUE(join.has_value());
    // The join announcement goes to the master from the tunnel's own socket (same source port),
    // and then the host given as a mapped address is joined as usual.
    EXPECT_EQ(textOf(join->bytes), "join #lan");
    EXPECT_EQ(join->sourcePort(), client.localPort());

    ASSERT_GE(deliver(*host), 0);
    ASSERT_GE(deliver(client), 0);
    EXPECT_TRUE(client.isActive());
}

TEST(TunnelMaster, AnUnsetMasterAddressKeepsTheOneThereWas) {
    Tunnel client;
    // An unset address is refused with false, both before an address is known and after, and it
    // never replaces the one already held.
    EXPECT_FALSE(client.setMasterAddress(SocketAddress()));
    EXPECT_FALSE(client.masterKnown());
    ASSERT_TRUE(client.setMasterAddress(SocketAddress::fromNumeric("127.0.0.9", 5555)));
    EXPECT_FALSE(client.setMasterAddress(SocketAddress()));
    EXPECT_EQ(client.masterAddress(), SocketAddress::fromNumeric("127.0.0.9", 5555));
}

TEST(TunnelMaster, MasterAddressFollowsTheSocketFamily) {
    UdpTestSocket hostSocket("127.0.0.2");
    Tunnel client;
    EXPECT_FALSE(client.setMasterServer("", 5555));
    EXPECT_FALSE(client.masterKnown());
    ASSERT_TRUE(client.setMasterServer("127.0.0.9", 5555));
    EXPECT_TRUE(client.masterKnown());
    EXPECT_EQ(client.masterAddress(), SocketAddress::fromNumeric("127.0.0.9", 5555));
    ASSERT_EQ(client.connectToHost("127.0.0.2", hostSocket.port()), TunnelResult::Ok);
    EXPECT_EQ(client.masterAddress(), SocketAddress::fromNumeric("::ffff:127.0.0.9", 5555));
    // A failed change keeps the address there was.
    EXPECT_FALSE(client.setMasterServer(nullptr, 1));
    EXPECT_TRUE(client.masterKnown());
    EXPECT_EQ(client.masterAddress().port(), 5555);
}

// wantChannel and wantCode are what channel() and code() must return after the new pair is set
// over "#old"/"oldcode".
struct ChannelCase {
    const char *name;
    const char *channel;
    const char *code;
    std::string wantChannel;
    std::string wantCode;
};

class TunnelSetChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(TunnelSetChannel, StoresBothOrNeither) {
    Tunnel tunnel;
    // Starting from "#old"/"oldcode" lets a refused change (old pair kept) be told apart from one
    // that empties both.
    tunnel.setChannel("#old", "oldcode");
    tunnel.setChannel(GetParam().channel, GetParam().code);
    EXPECT_EQ(std::string(tunnel.channel()), GetParam().wantChannel);
    EXPECT_EQ(std::string(tunnel.code()), GetParam().wantCode);
}

const std::string k40Code(40, 'a');
const std::string k42Code(42, 'b');
const std::string k43Code(43, 'c');

// The channel may be 16 characters including '#' ("#abcdefghijklmno"); 17 keeps the old pair. A
// 42-character code is stored and 43 keeps the old pair. A null or empty channel empties both, and
// a null code with a valid channel is stored as empty.
INSTANTIATE_TEST_SUITE_P(
    Table, TunnelSetChannel,
    ::testing::Values(ChannelCase{"Stored", "#lan", k40Code.c_str(), "#lan", k40Code},
                      ChannelCase{"Channel16Code42", "#abcdefghijklmno", k42Code.c_str(),
                                  "#abcdefghijklmno", k42Code},
                      ChannelCase{"Channel17KeepsBoth", "#abcdefghijklmnop", "new", "#old",
                                  "oldcode"},
                      ChannelCase{"Code43KeepsBoth", "#lan", k43Code.c_str(), "#old", "oldcode"},
                      ChannelCase{"NoChannelEmptiesBoth", nullptr, "x", "", ""},
                      ChannelCase{"EmptyChannelEmptiesBoth", "", "x", "", ""},
                      ChannelCase{"NoCodeIsEmpty", "#lan", nullptr, "#lan", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A host with clients on 127.0.0.2, .3, .4 and a master at 127.0.0.5.
class HostAnnouncements : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = test::startLoopbackHost();
        ASSERT_TRUE(host_->setMasterServer("127.0.0.5", master_.port()));
        host_->setChannel("#lan", k40Code.c_str());
    }

    // Joins the first clients in order; each join must succeed.
    void join(int clients) {
        for (int i = 0; i < clients; ++i)
            ASSERT_TRUE(joinHost(*host_, clients_[i]));
    }

    std::unique_ptr<Tunnel> host_;
    UdpTestSocket master_{"127.0.0.5"};
    UdpTestSocket clients_[3] = {UdpTestSocket("127.0.0.2"), UdpTestSocket("127.0.0.3"),
                                 UdpTestSocket("127.0.0.4")};
};

TEST_F(HostAnnouncements, CarriesChannelCodeFlagAndPlayerCount) {
    host_->sendHostAnnouncement(false);
    auto first = master_.receive();
    ASSERT_TRUE(first.has_value());
    // The text is "host CHANNEL CODE -public P -players N". An argument of false gives -public 1
    // and true gives -public 0. The player count includes the host: 1 alone, then 4 with three
    // clients.
    EXPECT_EQ(textOf(first->bytes), "host #lan " + k40Code + " -public 1 -players 1");

    join(3);
    host_->sendHostAnnouncement(true);
    auto second = master_.receive();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(textOf(second->bytes), "host #lan " + k40Code + " -public 0 -players 4");
    EXPECT_EQ(second->sourcePort(), host_->localPort());
}

TEST_F(HostAnnouncements, NothingWithoutMasterOrWhenInactive) {
    Tunnel noMaster;
    ASSERT_EQ(noMaster.startHosting(SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
    noMaster.sendHostAnnouncement(false);
    host_->stop();
    host_->sendHostAnnouncement(false);
    // Neither a tunnel without a master nor a stopped host sends any announcement within 50 ms.
    EXPECT_TRUE(master_.drain(50ms).empty());
}

TEST_F(HostAnnouncements, NickGoesToEveryPeerCutTo16Bytes) {
    join(3);
    host_->sendNick("TwentyCharacterNick!");
    for (auto &client : clients_) {
        auto nick = client.receive();
        ASSERT_TRUE(nick.has_value());
        EXPECT_EQ(nick->bytes.size(), 20u);
        // The message is "nick" plus at most 16 bytes of the nick: 20 characters give "nick" +
        // "TwentyCharacterN", 20 bytes in all. A shorter nick is not padded: "nickAl".
        EXPECT_EQ(textOf(nick->bytes), "nickTwentyCharacterN");
    }
    host_->sendNick("Al");
    auto shortNick = clients_[0].receive();
    ASSERT_TRUE(shortNick.has_value());
    EXPECT_EQ(textOf(shortNick->bytes), "nickAl");
}

TEST_F(HostAnnouncements, StopSendsDoneOnlyAndDropsQueues) {
    join(2);
    host_->setBalancePing(true);
    host_->setMaxPing(500);
    // An unmeasured peer makes the target 500, so the measured one's "cool"
    // waits in its queue.
    host_->pingPeers();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(nextText(clients_[i]), "ping");
    ASSERT_TRUE(test::sendToTunnel(clients_[0], *host_, test::bytesOf("ackn")));
    ASSERT_GE(deliver(*host_), 0);
    ASSERT_EQ(host_->peers()[0].delayQueue().size(), 1u);

    // stop sends each peer "done" and drops the queued "cool", so each client drains exactly one
    // datagram. receive(0) then gives -1, as on a fresh tunnel.
    host_->stop();
    EXPECT_FALSE(host_->socketOpen());
    EXPECT_TRUE(host_->peers().empty());
    EXPECT_EQ(host_->family(), AF_UNSPEC);
    // A host's session ends only by stop, which clears the mode; what an
    // ended session keeps shows on a client its host ended (the protocol
    // tests).
    EXPECT_EQ(host_->mode(), TunnelMode::None);
    EXPECT_EQ(host_->receive(0), -1);
    for (int i = 0; i < 2; ++i) {
        const auto got = clients_[i].drain(50ms);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(textOf(got[0].bytes), "done");
    }
}

TEST(TunnelTeardown, JoiningClientLeavesWithoutDone) {
    UdpTestSocket hostSocket("127.0.0.2");
    {
        Tunnel client;
        ASSERT_EQ(client.connectToHost("127.0.0.2", hostSocket.port()), TunnelResult::Ok);
        // With no master set, this sends no join but does send the host a second hello. Destroying
        // a client that was never welcomed sends no "done", so the host sees exactly those two
        // hellos.
        client.sendJoinAnnouncement(nullptr);
    }
    const auto got = hostSocket.drain(50ms);
    ASSERT_EQ(got.size(), 2u);
    for (const auto &datagram : got)
        EXPECT_EQ(datagram.bytes, codeBytes(kHelloCode));
}

TEST(TunnelTeardown, DestructionOfAnActiveHostSaysDone) {
    UdpTestSocket client("127.0.0.2");
    {
        // A host destroyed while active, without a call to stop, still sends its peer "done".
        auto host = test::startLoopbackHost();
        ASSERT_TRUE(joinHost(*host, client));
    }
    const auto got = client.drain(50ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(textOf(got[0].bytes), "done");
}

// textLength is the length of the whole channel text including '#'; announced says whether the
// master must receive it.
struct JoinCase {
    const char *name;
    size_t textLength;
    bool announced;
};

class JoinAnnouncement : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinAnnouncement, SentWhenItFitsAndAlwaysFollowedByHello) {
    UdpTestSocket hostSocket("127.0.0.2");
    UdpTestSocket master("127.0.0.5");
    Tunnel client;
    ASSERT_TRUE(client.setMasterServer("127.0.0.5", master.port()));
    ASSERT_EQ(client.connectToHost("127.0.0.2", hostSocket.port()), TunnelResult::Ok);
    ASSERT_TRUE(hostSocket.receive().has_value());  // the hello of the start

    // "join " is 5 bytes, so 250 characters give a 255-byte announcement, which is sent, while 251
    // and 255 are not. The hello to the host follows either way.
    const std::string text = "#" + std::string(GetParam().textLength - 1, 'x');
    client.sendJoinAnnouncement(text.c_str());
    const auto announced = master.drain(50ms);
    if (GetParam().announced) {
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(textOf(announced[0].bytes), "join " + text);
    } else {
        EXPECT_TRUE(announced.empty());
    }
    const auto hello = hostSocket.receive();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->bytes, codeBytes(kHelloCode));
}

INSTANTIATE_TEST_SUITE_P(Table, JoinAnnouncement,
                         ::testing::Values(JoinCase{"Channel", 4, true},
                                           JoinCase{"Longest250", 250, true},
                                           JoinCase{"TooLong251", 251, false},
                                           JoinCase{"FieldMaximum255", 255, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindle

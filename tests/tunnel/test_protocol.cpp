/*
 * Checks how a Tunnel, as host or as client, answers each kind of datagram: joins, probes,
 * nicknames, session ends, frames, and input that must change nothing. ProtocolWorld builds a host
 * with two joined peers and a client welcomed by a test socket that plays its host. Most tests
 * send one datagram through real loopback sockets and then use settle, deliver or drain to see
 * what came back. Tables list the cases with the expected outcome for each role and sender.
 * classifyDatagram is tested on bytes alone, and a final test feeds thousands of random datagrams
 * to both sides.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/test_frames.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/datagram_kind.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using test::bytesOf;
using test::codeBytes;
using test::deliver;
using test::joinHost;
using test::sendToTunnel;
using test::settle;
using test::UdpTestSocket;

// Builds a tagged datagram: the tag's bytes followed directly by the tail text, with no separator.
std::vector<uint8_t> withTail(const ControlCode &tag, const std::string &tail) {
    std::vector<uint8_t> bytes(tag.begin(), tag.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// A test frame whose source MAC ends in lastMacByte, so each value stands for a distinct console;
// it is 60 bytes unless a size is given.
std::vector<uint8_t> frameFrom(uint8_t lastMacByte, size_t size = 60) {
    test::FrameSpec spec;
    spec.source[5] = lastMacByte;
    spec.size = size;
    return test::makeFrame(spec);
}

// The same source MAC that frameFrom writes for this byte, built from the same FrameSpec defaults.
MacAddress macOf(uint8_t lastByte) {
    test::FrameSpec spec;
    spec.source[5] = lastByte;
    return MacAddress::fromBytes(spec.source.data());
}

// A host with peers 0 (127.0.0.2) and 1 (127.0.0.3), and a client whose host
// is a test socket at 127.0.0.2 and that has been welcomed. 127.0.0.4 is a
// stranger to both.
class ProtocolWorld {
public:
    ProtocolWorld() {
        host = test::startLoopbackHost(&clock);
        EXPECT_TRUE(joinHost(*host, peer0));
        EXPECT_TRUE(joinHost(*host, peer1));
        EXPECT_EQ(client.connectToHost("127.0.0.2", clientsHost.port()), TunnelResult::Ok);
        EXPECT_TRUE(clientsHost.receive().has_value());  // hello
        EXPECT_TRUE(clientsHost.sendTo(codeBytes(kWelcomeCode), "127.0.0.1", client.localPort()));
        EXPECT_GE(deliver(client), 0);
        EXPECT_TRUE(client.isActive());
    }

    test::FakeClock clock;
    std::unique_ptr<Tunnel> host;
    UdpTestSocket peer0{"127.0.0.2"};
    UdpTestSocket peer1{"127.0.0.3"};
    UdpTestSocket stranger{"127.0.0.4"};
    Tunnel client{&clock};
    UdpTestSocket clientsHost{"127.0.0.2"};
};

// Role picks which tunnel receives the datagram. Sender picks whether it comes from a known party
// (a joined peer or the client's host) or from the stranger at 127.0.0.4.
enum class Role { Host, Client };
enum class Sender { Peer, Stranger };

struct InertCase {
    const char *name;
    Role role;
    Sender sender;
    std::vector<uint8_t> datagram;
};

class InertDatagram : public ::testing::TestWithParam<InertCase> {};

// None of these may change the session or draw an answer.
TEST_P(InertDatagram, ChangesNothingAndDrawsNoReply) {
    // Each case builds a fresh world, so nothing carries over between rows.
    const InertCase &c = GetParam();
    ProtocolWorld world;
    if (c.role == Role::Host) {
        const UdpTestSocket &from = c.sender == Sender::Peer ? world.peer0 : world.stranger;
        ASSERT_TRUE(sendToTunnel(from, *world.host, c.datagram));
        // The sender must get no reply. The peer count, the empty nicknames and console lists, and
        // the unmeasured latency of -1 must all be as they were after joining, and neither peer
        // may receive anything.
        EXPECT_TRUE(settle(*world.host, from).empty());
        ASSERT_EQ(world.host->peers().size(), 2u);
        EXPECT_TRUE(world.host->isActive());
        for (const Peer &peer : world.host->peers()) {
            EXPECT_STREQ(peer.nickname(), "");
            EXPECT_TRUE(peer.consoles().empty());
            EXPECT_EQ(peer.latencyMs(), -1);
        }
        EXPECT_TRUE(world.peer0.drain(10ms).empty());
        EXPECT_TRUE(world.peer1.drain(10ms).empty());
    } else {
        // On the client side the known party is clientsHost. Neither it nor the stranger may hear
        // back, and the host entry at peers()[0] must keep its first state.
        const UdpTestSocket &from = c.sender == Sender::Peer ? world.clientsHost : world.stranger;
        ASSERT_TRUE(from.sendTo(c.datagram, "127.0.0.1", world.client.localPort()));
        EXPECT_TRUE(settle(world.client, world.clientsHost).empty());
        EXPECT_TRUE(world.stranger.drain(10ms).empty());
        EXPECT_TRUE(world.client.isActive());
        ASSERT_EQ(world.client.peers().size(), 1u);
        EXPECT_STREQ(world.client.peers()[0].nickname(), "");
        EXPECT_TRUE(world.client.peers()[0].consoles().empty());
        EXPECT_EQ(world.client.peers()[0].latencyMs(), -1);
    }
}

// The ping that follows a welcome measures nothing on the host, but the
// client timed it as well: its "ackn" gets a "cool" like every other.
TEST(HostAcknowledge, BeforeAnyPeriodicPingIsAnsweredCoolAndMeasuresNothing) {
    // Both peers keep a latency of -1 because no periodic ping came first. The "cool" goes only to
    // peer 0, the sender.
    ProtocolWorld world;
    ASSERT_TRUE(sendToTunnel(world.peer0, *world.host, codeBytes(kAcknowledgeCode)));
    EXPECT_EQ(settle(*world.host, world.peer0),
              std::vector<std::vector<uint8_t>>{codeBytes(kCoolCode)});
    ASSERT_EQ(world.host->peers().size(), 2u);
    for (const Peer &peer : world.host->peers())
        EXPECT_EQ(peer.latencyMs(), -1);
    EXPECT_TRUE(world.peer1.drain(10ms).empty());
}

// Runts of 0 to 3 bytes, codes that belong to the other role, the probe reply code, repeated
// joins, and anything from a stranger are all ignored. A 37-byte frame is too short to be classed
// as a frame.
INSTANTIATE_TEST_SUITE_P(
    Table, InertDatagram,
    ::testing::Values(
        InertCase{"HostUnknownCode", Role::Host, Sender::Peer, bytesOf("abcd")},
        InertCase{"HostPongCode", Role::Host, Sender::Peer, codeBytes(kProbeReplyCode)},
        InertCase{"HostEmpty", Role::Host, Sender::Peer, {}},
        InertCase{"HostOneByte", Role::Host, Sender::Peer, bytesOf("0")},
        InertCase{"HostThreeBytes", Role::Host, Sender::Peer, bytesOf("pin")},
        InertCase{"HostRuntFromStranger", Role::Host, Sender::Stranger, {0x01, 0x23}},
        InertCase{"HostRepeatedHello", Role::Host, Sender::Peer, codeBytes(kHelloCode)},
        InertCase{"HostGetsWelcome", Role::Host, Sender::Peer, codeBytes(kWelcomeCode)},
        InertCase{"HostGetsPing", Role::Host, Sender::Peer, codeBytes(kPingCode)},
        InertCase{"HostGetsCool", Role::Host, Sender::Peer, codeBytes(kCoolCode)},
        InertCase{"HostGetsMaxPing", Role::Host, Sender::Peer, codeBytes(kMaxPingCode)},
        InertCase{"HostAcknFromStranger", Role::Host, Sender::Stranger,
                  codeBytes(kAcknowledgeCode)},
        InertCase{"HostDoneFromStranger", Role::Host, Sender::Stranger, codeBytes(kDoneCode)},
        InertCase{"HostNickFromStranger", Role::Host, Sender::Stranger, withTail(kNickTag, "Eve")},
        InertCase{"HostFrameFromStranger", Role::Host, Sender::Stranger, frameFrom(9)},
        InertCase{"HostBnatFromStranger", Role::Host, Sender::Stranger,
                  withTail(kBnatTag, "127.0.0.4 9")},
        InertCase{"HostUnknownText", Role::Host, Sender::Peer, bytesOf("hello there")},
        InertCase{"HostFrameOf37Bytes", Role::Host, Sender::Peer, frameFrom(9, 37)},
        InertCase{"ClientUnknownCode", Role::Client, Sender::Peer, bytesOf("zzzz")},
        InertCase{"ClientHelloFromHost", Role::Client, Sender::Peer, codeBytes(kHelloCode)},
        InertCase{"ClientRunt", Role::Client, Sender::Peer, bytesOf("do")},
        InertCase{"ClientRepeatedWelcome", Role::Client, Sender::Peer, codeBytes(kWelcomeCode)},
        InertCase{"ClientCoolBeforeAnyPing", Role::Client, Sender::Peer, codeBytes(kCoolCode)},
        InertCase{"ClientPingFromStranger", Role::Client, Sender::Stranger, codeBytes(kPingCode)},
        InertCase{"ClientProbeFromStranger", Role::Client, Sender::Stranger, codeBytes(kProbeCode)},
        InertCase{"ClientDoneFromStranger", Role::Client, Sender::Stranger, codeBytes(kDoneCode)},
        InertCase{"ClientMaxPingFromStranger", Role::Client, Sender::Stranger,
                  codeBytes(kMaxPingCode)},
        InertCase{"ClientFrameFromStranger", Role::Client, Sender::Stranger, frameFrom(9)},
        InertCase{"ClientNickFromStranger", Role::Client, Sender::Stranger,
                  withTail(kNickTag, "Eve")},
        InertCase{"ClientBnatFromStranger", Role::Client, Sender::Stranger,
                  withTail(kBnatTag, "127.0.0.4 9")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProtocolJoin, HelloAppendsAPeerAtTheEndAndIsWelcomedOnce) {
    ProtocolWorld world;
    // A hello from an unknown address adds a peer at the end of the list.
    ASSERT_TRUE(sendToTunnel(world.stranger, *world.host, codeBytes(kHelloCode)));
    const auto first = settle(*world.host, world.stranger);
    // The welcome, and the ping that asks the newcomer to prove itself.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], codeBytes(kWelcomeCode));
    EXPECT_EQ(first[1], codeBytes(kPingCode));
    ASSERT_EQ(world.host->peers().size(), 3u);
    // The host records the address as IPv4-mapped IPv6. findPeer with port 1 still returns index
    // 2, so peers are looked up by address, not by port.
    EXPECT_EQ(world.host->peers()[2].address().numericHost(), "::ffff:127.0.0.4");
    EXPECT_EQ(world.host->peers()[2].address().port(), world.stranger.port());
    EXPECT_EQ(world.host->findPeer(SocketAddress::fromNumeric("::ffff:127.0.0.4", 1)), 2);

    // A second hello from a known address draws nothing and adds no peer.
    ASSERT_TRUE(sendToTunnel(world.stranger, *world.host, codeBytes(kHelloCode)));
    EXPECT_TRUE(settle(*world.host, world.stranger).empty());
    EXPECT_EQ(world.host->peers().size(), 3u);
}

TEST(ProtocolJoin, TwoClientsBehindOneAddressAreOnePeer) {
    ProtocolWorld world;
    UdpTestSocket second("127.0.0.2");  // same address as peer 0, other port
    // A hello from peer 0's address on another port is taken as peer 0: it gets no reply and adds
    // no peer.
    ASSERT_TRUE(sendToTunnel(second, *world.host, codeBytes(kHelloCode)));
    EXPECT_TRUE(settle(*world.host, second).empty());
    ASSERT_EQ(world.host->peers().size(), 2u);
    // Replies keep going to the port the peer was first seen with.
    world.host->pingPeers();
    EXPECT_TRUE(world.peer0.receive().has_value());
    EXPECT_TRUE(second.drain(20ms).empty());
}

TEST(ProtocolJoin, Ipv6AndMappedIpv4LoopbackAreDistinctPeers) {
    ProtocolWorld world;
    UdpTestSocket v6("::1");
    // ::1 is a different address from ::ffff:127.0.0.x, so it becomes a third peer.
    ASSERT_TRUE(joinHost(*world.host, v6));
    EXPECT_EQ(world.host->peers().size(), 3u);
    EXPECT_EQ(world.host->peers()[2].address().numericHost(), "::1");
}

struct ProbeCase {
    const char *name;
    Role role;
    Sender sender;
    bool answered;
};

class ProbeAnswer : public ::testing::TestWithParam<ProbeCase> {};

// The host answers a probe from anyone, a client only one from its host; the reply is the probe
// reply code, sent from the tunnel's own port. A case expecting no answer waits 50 ms before
// deciding nothing came.
TEST_P(ProbeAnswer, HostAnswersAnyoneClientOnlyItsHost) {
    const ProbeCase &c = GetParam();
    ProtocolWorld world;
    Tunnel &tunnel = c.role == Role::Host ? *world.host : world.client;
    // On the host side, peer1 plays the known sender.
    const UdpTestSocket &peer = c.role == Role::Host ? world.peer1 : world.clientsHost;
    const UdpTestSocket &from = c.sender == Sender::Peer ? peer : world.stranger;
    ASSERT_TRUE(sendToTunnel(from, tunnel, codeBytes(kProbeCode)));
    ASSERT_GE(deliver(tunnel), 0);
    const auto reply = from.receive(c.answered ? test::kUdpWaitCap : 50ms);
    ASSERT_EQ(reply.has_value(), c.answered);
    if (reply) {
        EXPECT_EQ(reply->bytes, codeBytes(kProbeReplyCode));
        EXPECT_EQ(reply->sourcePort(), tunnel.localPort());
    }
    EXPECT_EQ(world.host->peers().size(), 2u);  // a probe never makes a peer
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeAnswer,
    ::testing::Values(ProbeCase{"HostFromPeer", Role::Host, Sender::Peer, true},
                      ProbeCase{"HostFromStranger", Role::Host, Sender::Stranger, true},
                      ProbeCase{"ClientFromHost", Role::Client, Sender::Peer, true},
                      ProbeCase{"ClientFromStranger", Role::Client, Sender::Stranger, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct NickCase {
    const char *name;
    std::string text;  // after the tag
    std::string want;
};

class NickDatagram : public ::testing::TestWithParam<NickCase> {};

TEST_P(NickDatagram, SetsUpTo16BytesEndingAtAZeroByte) {
    ProtocolWorld world;
    // "Before" is set first, so a rejected nickname shows up as the old name staying.
    ASSERT_TRUE(sendToTunnel(world.peer1, *world.host, withTail(kNickTag, "Before")));
    ASSERT_TRUE(sendToTunnel(world.peer1, *world.host, withTail(kNickTag, GetParam().text)));
    EXPECT_TRUE(settle(*world.host, world.peer1).empty());
    EXPECT_EQ(std::string(world.host->peers()[1].nickname()), GetParam().want);
    EXPECT_STREQ(world.host->peers()[0].nickname(), "");
}

// The text is cut at its first zero byte; a result of up to 16 bytes replaces the name, and
// anything longer keeps the old one. So sixteen bytes, a zero, then more give exactly 16, while 17
// bytes or 60,000 bytes without a zero keep "Before".
INSTANTIATE_TEST_SUITE_P(
    Table, NickDatagram,
    ::testing::Values(NickCase{"OneByte", "A", "A"},
                      NickCase{"Sixteen", "0123456789abcdef", "0123456789abcdef"},
                      NickCase{"SeventeenKeepsOld", "0123456789abcdefg", "Before"},
                      NickCase{"ZeroByteInside", std::string("ab\0cd", 5), "ab"},
                      NickCase{"ZeroByteFirstEmpties", std::string("\0xyz", 4), ""},
                      NickCase{"SixteenThenZeroThenMore", std::string("0123456789abcdef\0tail", 21),
                               "0123456789abcdef"},
                      NickCase{"VeryLongKeepsOld", std::string(60000, 'n'), "Before"}),
    [](const auto &info) { return std::string(info.param.name); });

// A nick from the client's host names peers()[0], the client's only peer.
TEST(NickLearning, ClientLearnsItsHostsNickname) {
    ProtocolWorld world;
    ASSERT_TRUE(world.clientsHost.sendTo(withTail(kNickTag, "Host"), "127.0.0.1",
                                         world.client.localPort()));
    EXPECT_TRUE(settle(world.client, world.clientsHost).empty());
    EXPECT_STREQ(world.client.peers()[0].nickname(), "Host");
}

// A "bnat" may be forged from the master server's address. Aimed at this
// machine it opens nothing, in any form of a loopback address. (Openings to
// real clients: privileged_bnat.cpp, on addresses of a namespace.)
TEST(BnatRequestOnLoopback, AimedAtThisMachineOpensNothing) {
    auto host = test::startLoopbackHost();
    UdpTestSocket master("127.0.0.5");
    // The requests come from the socket set as master server.
    ASSERT_TRUE(host->setMasterServer("127.0.0.5", master.port()));
    UdpTestSocket v4Target("127.0.0.6");
    UdpTestSocket v6Target("::1");
    // The same target in dotted IPv4 form and in IPv4-mapped IPv6 form, plus the IPv6 loopback,
    // each with its own test socket's port.
    const std::vector<std::pair<std::string, const UdpTestSocket *>> requests = {
        {"bnat127.0.0.6 " + std::to_string(v4Target.port()), &v4Target},
        {"bnat::ffff:127.0.0.6 " + std::to_string(v4Target.port()), &v4Target},
        {"bnat::1 " + std::to_string(v6Target.port()), &v6Target},
    };
    for (const auto &[request, target] : requests) {
        // Each refused request must add exactly one to badDatagram, so the count is read again
        // before each send.
        const uint64_t dropped = host->drops().badDatagram;
        ASSERT_TRUE(sendToTunnel(master, *host, bytesOf(request)));
        EXPECT_TRUE(settle(*host, master).empty()) << request;
        EXPECT_TRUE(target->drain(30ms).empty()) << request;
        EXPECT_EQ(host->drops().badDatagram, dropped + 1) << request;
    }
}

TEST(ProtocolDone, HostRemovesExactlyTheSender) {
    // Each sender gets a fresh world. Only that sender is removed, and the host keeps running with
    // the other peer.
    for (int sender = 0; sender < 2; ++sender) {
        ProtocolWorld world;
        const UdpTestSocket &from = sender == 0 ? world.peer0 : world.peer1;
        ASSERT_TRUE(sendToTunnel(from, *world.host, codeBytes(kDoneCode)));
        EXPECT_TRUE(settle(*world.host, from).empty());
        ASSERT_EQ(world.host->peers().size(), 1u);
        const UdpTestSocket &left = sender == 0 ? world.peer1 : world.peer0;
        EXPECT_EQ(world.host->peers()[0].address().port(), left.port());
        EXPECT_TRUE(world.host->isActive());
    }
}

struct EndCase {
    const char *name;
    ControlCode code;
};

class ClientSessionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ClientSessionEnd, TearsDownAtOnceLeavingTheRestUnread) {
    ProtocolWorld world;
    // A master server is set first so the test can check that it survives the teardown.
    world.client.setMasterServer("127.0.0.9", 5555);
    ASSERT_TRUE(world.clientsHost.sendTo(codeBytes(GetParam().code), "127.0.0.1",
                                         world.client.localPort()));
    // This nick follows the ending code and must stay unread, because teardown happens while the
    // first datagram is handled.
    ASSERT_TRUE(world.clientsHost.sendTo(withTail(kNickTag, "Late"), "127.0.0.1",
                                         world.client.localPort()));
    ASSERT_TRUE(test::waitReadable(world.client.socketDescriptor()));
    // receive returns 0 after handling the ending code. The socket is then closed, so the queued
    // nick is never read and any later receive reports -1.
    EXPECT_EQ(world.client.receive(0), 0);
    EXPECT_FALSE(world.client.socketOpen());
    EXPECT_FALSE(world.client.isConnected());
    EXPECT_TRUE(world.client.peers().empty());
    EXPECT_EQ(world.client.socketDescriptor(), -1);
    EXPECT_EQ(world.client.receive(0), -1);
    EXPECT_EQ(world.client.family(), AF_UNSPEC);
    // Mode, master and settings survive a teardown.
    EXPECT_EQ(world.client.mode(), TunnelMode::Client);
    EXPECT_TRUE(world.client.masterKnown());
}

// The done code and the maximum-ping code end a client's session in the same way.
INSTANTIATE_TEST_SUITE_P(Table, ClientSessionEnd,
                         ::testing::Values(EndCase{"Done", kDoneCode},
                                           EndCase{"MaxPing", kMaxPingCode}),
                         [](const auto &info) { return std::string(info.param.name); });

// Frame datagrams are told by the system-link test alone; of those, only
// frames shaped like a console's go onto the LAN, and the rest are refused
// and counted by reason.
struct FrameCase {
    const char *name;
    std::vector<uint8_t> datagram;
    // True when the host should put the frame on the LAN; deliver then returns 1.
    bool injected;
    // The refusal counted when a frame is not injected; none for a
    // datagram that is no frame at all.
    std::optional<InjectVerdict> refusal;
};

class FrameDatagram : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameDatagram, FromAPeerIsCountedAndItsSourceLearned) {
    ProtocolWorld world;
    ASSERT_TRUE(sendToTunnel(world.peer1, *world.host, GetParam().datagram));
    ASSERT_EQ(deliver(*world.host), GetParam().injected ? 1 : 0);
    const InjectRefusals &refusals = world.host->injectRefusals();
    // A refused frame is counted once under its reason in injectRefusals and not as a bad
    // datagram. A datagram that is not a frame counts no refusal at all.
    EXPECT_EQ(refusals.total(), GetParam().refusal ? 1u : 0u);
    if (GetParam().refusal) {
        EXPECT_EQ(refusals.byReason[*GetParam().refusal], 1u);
        EXPECT_EQ(world.host->drops().badDatagram, 0u);
    }
    const Peer &peer = world.host->peers()[1];
    // Only an injected frame teaches the host its source MAC. The MAC is stored on the sending
    // peer and counted as a remote console.
    if (GetParam().injected) {
        ASSERT_EQ(peer.consoles().size(), 1u);
        EXPECT_EQ(peer.consoles()[0], MacAddress::sourceOf(GetParam().datagram.data()));
        EXPECT_TRUE(world.host->isRemoteConsole(peer.consoles()[0]));
    } else {
        EXPECT_TRUE(peer.consoles().empty());
    }
    EXPECT_STREQ(peer.nickname(), "");
    EXPECT_TRUE(world.host->peers()[0].consoles().empty());
    EXPECT_TRUE(world.host->localConsoles().empty());
}

// Overwrites the first bytes of a frame, where its destination MAC sits, with a control tag, so
// the bytes also start like that control datagram.
std::vector<uint8_t> frameStartingWith(const ControlCode &tag) {
    std::vector<uint8_t> frame = frameFrom(7);
    std::copy(tag.begin(), tag.end(), frame.begin());
    return frame;
}

// Only the IP addresses change, and with these the frame fails the system-link test.
std::vector<uint8_t> notSystemLink() {
    test::FrameSpec spec;
    spec.ipSource = 0x0A000001;
    spec.ipDestination = 0x0A000002;
    return test::makeFrame(spec);
}

// Destination IP 1 with the ARP EtherType: it passes the system-link test but is refused as not
// IPv4.
std::vector<uint8_t> toConsoleAddress() {
    test::FrameSpec spec;
    spec.ipSource = 0x0A000001;
    spec.ipDestination = 1;
    spec.etherType = 0x0806;  // the system-link test never looks at the type
    return test::makeFrame(spec);
}

// Console-shaped frames of 42 to 1514 bytes are injected, and 1515 bytes or more are refused as
// too large. A 38-byte frame passes the system-link test but fails the IPv4 check, and a 37-byte
// one is not a frame at all.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameDatagram,
    ::testing::Values(
        FrameCase{"Ordinary", frameFrom(7), true, std::nullopt},
        FrameCase{"SmallestConsoleShaped42Bytes", frameFrom(7, 42), true, std::nullopt},
        FrameCase{"FullEthernetFrame", frameFrom(7, 1514), true, std::nullopt},
        // A frame by the system-link test, too short for its UDP header.
        FrameCase{"Exactly38Bytes", frameFrom(7, 38), false, BRINDLE_REFUSE_NOT_IPV4},
        FrameCase{"Exactly37Bytes", frameFrom(7, 37), false, std::nullopt},
        FrameCase{"ArpToConsoleAddress", toConsoleAddress(), false, BRINDLE_REFUSE_NOT_IPV4},
        FrameCase{"NotSystemLink", notSystemLink(), false, std::nullopt},
        // Frames all the same, whose unicast destination is no console here.
        FrameCase{"BeginsWithNick", frameStartingWith(kNickTag), false,
                  BRINDLE_REFUSE_UNKNOWN_DESTINATION},
        FrameCase{"BeginsWithBnat", frameStartingWith(kBnatTag), false,
                  BRINDLE_REFUSE_UNKNOWN_DESTINATION},
        FrameCase{"LargerThanTheMtu", frameFrom(7, 1515), false, BRINDLE_REFUSE_TOO_LARGE},
        FrameCase{"Large", frameFrom(7, 9000), false, BRINDLE_REFUSE_TOO_LARGE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FrameRelay, SourceLearnedOnceAndByEachSide) {
    ProtocolWorld world;
    // Three frames from one source and one from another are all queued before the host reads any.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sendToTunnel(world.peer0, *world.host, frameFrom(1)));
    ASSERT_TRUE(sendToTunnel(world.peer0, *world.host, frameFrom(2)));
    ASSERT_TRUE(test::waitReadable(world.host->socketDescriptor()));
    int injected = 0;
    // receive(2) handles at most two frames per call. The loop keeps calling, waiting up to 20 ms
    // between calls, until all four are injected or 100 tries have passed.
    for (int tries = 0; injected < 4 && tries < 100; ++tries) {
        const int got = world.host->receive(2);  // the batch limit holds
        ASSERT_GE(got, 0);
        ASSERT_LE(got, 2);
        injected += got;
        test::waitReadable(world.host->socketDescriptor(), 20ms);
    }
    EXPECT_EQ(injected, 4);
    const auto &consoles = world.host->peers()[0].consoles();
    // The repeated source is learned once, and the console list keeps first-seen order.
    ASSERT_EQ(consoles.size(), 2u);
    EXPECT_EQ(consoles[0], macOf(1));
    EXPECT_EQ(consoles[1], macOf(2));

    // A frame from the client's host makes its source a remote console on the client, not a local
    // one.
    ASSERT_TRUE(world.clientsHost.sendTo(frameFrom(3), "127.0.0.1", world.client.localPort()));
    ASSERT_EQ(deliver(world.client), 1);
    EXPECT_TRUE(world.client.isRemoteConsole(macOf(3)));
    EXPECT_FALSE(world.client.isLocalConsole(macOf(3)));
}

TEST(DatagramKinds, ClassificationByBytesAlone) {
    struct Row {
        std::vector<uint8_t> bytes;
        DatagramKind kind;
    };
    // Fewer than 4 bytes is a runt. The 4-byte codes match exactly, so "Ping" and a bare "nick"
    // are unknown codes, while "nick" and "bnat" followed by text are tagged datagrams. "done!"
    // and a 37-byte frame are Other. A frame of 38 bytes or more is a Frame even when it starts
    // with a tag.
    const Row rows[] = {
        {{}, DatagramKind::Runt},
        {bytesOf("PIN"), DatagramKind::Runt},
        {codeBytes(kProbeCode), DatagramKind::Probe},
        {codeBytes(kHelloCode), DatagramKind::Hello},
        {codeBytes(kWelcomeCode), DatagramKind::Welcome},
        {codeBytes(kPingCode), DatagramKind::Ping},
        {codeBytes(kAcknowledgeCode), DatagramKind::Acknowledge},
        {codeBytes(kCoolCode), DatagramKind::Cool},
        {codeBytes(kMaxPingCode), DatagramKind::MaxPing},
        {codeBytes(kDoneCode), DatagramKind::Done},
        {bytesOf("Ping"), DatagramKind::UnknownCode},
        {bytesOf("nick"), DatagramKind::UnknownCode},
        {bytesOf("nickA"), DatagramKind::Nick},
        {bytesOf("bnat1"), DatagramKind::Bnat},
        {bytesOf("done!"), DatagramKind::Other},
        {frameFrom(1, 37), DatagramKind::Other},
        {frameFrom(1, 38), DatagramKind::Frame},
        {frameStartingWith(kNickTag), DatagramKind::Frame},
    };
    for (const Row &row : rows)
        EXPECT_EQ(classifyDatagram(row.bytes.data(), row.bytes.size()), row.kind)
            << std::string(row.bytes.begin(), row.bytes.end());
    // A null pointer counts as a runt whatever size is passed.
    EXPECT_EQ(classifyDatagram(nullptr, 10), DatagramKind::Runt);
}

// Any datagram of 0 to 65,535 bytes from peers or strangers is handled or
// dropped without harm: run under the sanitizers this catches reads past
// the datagram.
// Random datagrams, some shaped like control codes or frames, from peers and
// strangers: the host stays up throughout, and every datagram reaches a
// client in session (a client whose session a datagram ends is joined again).
TEST(BadInput, RandomDatagramsNeverHurt) {
    ProtocolWorld world;
    // A maximum and balancing are both on, so random acknowledges reach the kick and delay paths.
    world.host->setMaxPing(100);
    world.host->setBalancePing(true);
    // These addresses are in the mapped form the host records, with each test socket's port, so
    // they match the two joined peers and the stranger.
    const SocketAddress sources[] = {
        SocketAddress::fromNumeric("::ffff:127.0.0.2", world.peer0.port()),
        SocketAddress::fromNumeric("::ffff:127.0.0.3", world.peer1.port()),
        SocketAddress::fromNumeric("::ffff:127.0.0.4", world.stranger.port()),
    };
    const SocketAddress clientsHost =
        SocketAddress::fromNumeric("::ffff:127.0.0.2", world.clientsHost.port());
    const std::vector<std::vector<uint8_t>> prefixes = {codeBytes(kHelloCode),
                                                        codeBytes(kWelcomeCode),
                                                        codeBytes(kPingCode),
                                                        codeBytes(kAcknowledgeCode),
                                                        codeBytes(kCoolCode),
                                                        codeBytes(kDoneCode),
                                                        codeBytes(kProbeCode),
                                                        codeBytes(kNickTag),
                                                        codeBytes(kBnatTag),
                                                        frameFrom(4, 38),
                                                        {}};
    // A datagram can end the client's session, so this restarts it. It reconnects, looks for the
    // hello among up to 64 datagrams queued for the fake host, then sends the welcome.
    const auto rejoinClient = [&world] {
        world.client.stop();
        if (world.client.connectToHost("127.0.0.2", world.clientsHost.port()) != TunnelResult::Ok)
            return false;
        // Answers to earlier datagrams may still queue before the hello.
        bool hello = false;
        for (int waited = 0; waited < 64 && !hello; ++waited) {
            const auto got = world.clientsHost.receive();
            if (!got)
                return false;
            hello = got->bytes == codeBytes(kHelloCode);
        }
        world.clientsHost.sendTo(codeBytes(kWelcomeCode), "127.0.0.1", world.client.localPort());
        deliver(world.client);
        return world.client.isActive();
    };

    // A fixed seed makes the sequence the same on every run.
    std::mt19937 random(20240611);
    std::vector<uint8_t> datagram;
    int rejoins = 0;
    for (int i = 0; i < 3000; ++i) {
        size_t size;
        // A quarter of the sizes fall below 5 bytes, a quarter below 64 and a quarter below 2048.
        // The rest fall below 200, except that when i is a multiple of 50 they land at
        // kFrameBufferSize or up to 2 below it.
        switch (random() % 4) {
            case 0:
                size = random() % 5;
                break;
            case 1:
                size = random() % 64;
                break;
            case 2:
                size = random() % 2048;
                break;
            default:
                size = (i % 50 == 0) ? kFrameBufferSize - random() % 3 : random() % 200;
        }
        datagram.resize(size);
        for (uint8_t &byte : datagram)
            byte = static_cast<uint8_t>(random());
        const auto &prefix = prefixes[random() % prefixes.size()];
        // The chosen prefix (a control code, a tag, a 38-byte frame, or nothing) overwrites the
        // start, cut to the datagram's size, so many datagrams look like real messages.
        std::copy_n(prefix.begin(), std::min(prefix.size(), size), datagram.begin());

        world.host->processDatagram(datagram.data(), datagram.size(), sources[random() % 3]);
        ASSERT_TRUE(world.host->isActive()) << "datagram " << i;
        // The previous datagram may have ended the client's session, so the client is rejoined
        // first and always gets this one while in session.
        if (!world.client.isActive()) {
            ASSERT_TRUE(rejoinClient()) << "datagram " << i;
            ++rejoins;
        }
        world.client.processDatagram(datagram.data(), datagram.size(), clientsHost);
        // Every 100th datagram the clock moves on by up to 199 ms, and the host pings and flushes,
        // so missed-ping removal and delayed sends run against random state.
        if (i % 100 == 0) {
            world.clock.advance(std::chrono::milliseconds(random() % 200));
            world.host->pingPeers();
            world.host->flushDelayQueues();
        }
    }
    // Datagrams come from only three addresses, so the host can hold at most three peers.
    EXPECT_LE(world.host->peers().size(), 3u);
    for (const Peer &peer : world.host->peers())
        EXPECT_LE(std::string(peer.nickname()).size(), 16u);
    // The sequence ends sessions now and then: the rejoin path was taken.
    EXPECT_GT(rejoins, 0);
}

}  // namespace
}  // namespace brindle

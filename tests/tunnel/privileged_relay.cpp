// The frame relay between real Tunnels on loopback UDP, each capturing and
// injecting on a veth pair whose far end plays the LAN's console.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <net/if.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "capture_steps.h"
#include "common/net/socket_address.h"
#include "support/raw_link.h"
#include "support/test_frames.h"
#include "support/veth_test.h"
#include "tunnel/capture_interface.h"
#include "tunnel/mac_address.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using test::addDevice;

using test::captureUntil;

constexpr std::chrono::milliseconds kWaitLimit{5000};
// How long a frame that should not come is waited for.
constexpr std::chrono::milliseconds kQuiet{200};
// The limits the run loop passes.
constexpr int kFramesPerPass = 15;
constexpr int kDatagramsPerPass = 15;

MacAddress mac(uint8_t last) {
    return MacAddress{{0x00, 0x50, 0xF2, 0x00, 0x00, last}};
}

std::vector<uint8_t> systemLinkFrame(const MacAddress &source, size_t size = 120) {
    test::FrameSpec spec;
    spec.source = source.bytes;
    spec.size = size;
    return test::makeFrame(spec);
}

// Packet sockets the kernel has bound to a device: every open capture
// handle on it is one.
int packetSocketsOn(const std::string &device) {
    const unsigned index = if_nametoindex(device.c_str());
    std::ifstream table("/proc/net/packet");
    std::string line;
    std::getline(table, line);  // column titles
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string socket, references, type, protocol;
        unsigned iface = 0;
        if (fields >> socket >> references >> type >> protocol >> iface && iface == index) {
            ++count;
        }
    }
    return count;
}

// Calls receive on every tunnel with an open socket until `done` holds,
// at most kWaitLimit. Gives the frames injected on the way.
int pumpUntil(std::initializer_list<Tunnel *> tunnels, const std::function<bool()> &done) {
    int injected = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> sockets;
        for (Tunnel *tunnel : tunnels) {
            if (tunnel->socketOpen()) {
                sockets.push_back(pollfd{tunnel->socketDescriptor(), POLLIN, 0});
            }
        }
        poll(sockets.data(), sockets.size(), 10);
        for (Tunnel *tunnel : tunnels) {
            if (tunnel->socketOpen()) {
                injected += std::max(0, tunnel->receive(kDatagramsPerPass));
            }
        }
    }
    return injected;
}

// Two LANs, each a veth pair with its console in a namespace: the host's
// (console_) and client A's, with a Tunnel on each, joined over loopback UDP.
class RelayOnVeth : public test::VethTest {
protected:
    void SetUp() override {
        VethTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        addPairWithConsole(clientLan_, clientConsole_);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }

        // A dual-stack host: client A arrives over IPv4, a second client
        // over IPv6, so the two are different peers on one machine.
        ASSERT_EQ(host_.startHosting(SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
        ASSERT_TRUE(addDevice(host_, pair_->hostDevice()));
        ASSERT_TRUE(addDevice(client_, clientLan_->hostDevice()));
    }

    void join(Tunnel &client, const char *hostAddress) {
        ASSERT_EQ(client.connectTo(SocketAddress::fromNumeric(hostAddress, host_.localPort())),
                  TunnelResult::Ok);
        pumpUntil({&host_, &client}, [&] { return client.isActive(); });
        ASSERT_TRUE(client.isActive());
    }

    std::unique_ptr<test::VethNamespace> clientLan_;
    std::unique_ptr<test::RawLink> clientConsole_;
    Tunnel host_;
    Tunnel client_;
};

TEST_F(RelayOnVeth, FramesCrossBothWaysUnchangedAndConsolesAreLearnedOnBothSides) {
    join(client_, "127.0.0.1");
    const std::vector<uint8_t> fromClient = systemLinkFrame(mac(0x0C), 1514);
    ASSERT_TRUE(clientConsole_->send(fromClient));
    EXPECT_EQ(captureUntil(client_, 1, kWaitLimit), 1);
    EXPECT_EQ(pumpUntil({&host_}, [&] { return !host_.peers()[0].consoles().empty(); }), 1);
    EXPECT_EQ(console_->receive(kWaitLimit), fromClient);

    const std::vector<uint8_t> fromHost = systemLinkFrame(mac(0x0A), 300);
    ASSERT_TRUE(console_->send(fromHost));
    EXPECT_EQ(captureUntil(host_, 1, kWaitLimit), 1);
    EXPECT_EQ(pumpUntil({&client_}, [&] { return !client_.peers()[0].consoles().empty(); }), 1);
    EXPECT_EQ(clientConsole_->receive(kWaitLimit), fromHost);

    EXPECT_EQ(client_.localConsoles(), std::vector<MacAddress>{mac(0x0C)});
    EXPECT_EQ(host_.peers()[0].consoles(), std::vector<MacAddress>{mac(0x0C)});
    EXPECT_EQ(host_.localConsoles(), std::vector<MacAddress>{mac(0x0A)});
    EXPECT_EQ(client_.peers()[0].consoles(), std::vector<MacAddress>{mac(0x0A)});
}

// While the client waits for its welcome, a captured frame is counted and
// its console learned, but nothing is sent: the host learns only the
// console of the frame captured after the welcome.
TEST_F(RelayOnVeth, FrameCapturedWhileJoiningIsCountedAndLearnedButNotSent) {
    ASSERT_EQ(client_.connectTo(SocketAddress::fromNumeric("127.0.0.1", host_.localPort())),
              TunnelResult::Ok);
    ASSERT_FALSE(client_.isActive());
    ASSERT_TRUE(clientConsole_->send(systemLinkFrame(mac(0x01))));
    EXPECT_EQ(captureUntil(client_, 1, kWaitLimit), 1);
    EXPECT_EQ(client_.localConsoles(), std::vector<MacAddress>{mac(0x01)});

    pumpUntil({&host_, &client_}, [&] { return client_.isActive(); });
    ASSERT_TRUE(client_.isActive());
    ASSERT_TRUE(clientConsole_->send(systemLinkFrame(mac(0x02))));
    EXPECT_EQ(captureUntil(client_, 1, kWaitLimit), 1);
    pumpUntil({&host_}, [&] { return !host_.peers()[0].consoles().empty(); });

    // Datagrams between two sockets arrive in order: had the first frame
    // been sent, the host would have learned its console first.
    EXPECT_EQ(host_.peers()[0].consoles(), std::vector<MacAddress>{mac(0x02)});
    EXPECT_EQ(client_.localConsoles(), (std::vector<MacAddress>{mac(0x01), mac(0x02)}));
}

// A frame whose source is one of the host's own consoles comes back from a
// peer: it is not injected, not learned and not counted.
TEST_F(RelayOnVeth, DatagramFromALocalConsoleIsNeitherInjectedLearnedNorCounted) {
    join(client_, "127.0.0.1");
    ASSERT_TRUE(console_->send(systemLinkFrame(mac(0x0A))));
    ASSERT_EQ(captureUntil(host_, 1, kWaitLimit), 1);

    // The same console shows up on the client's LAN before the client has
    // read the host's frame, then another one.
    ASSERT_TRUE(clientConsole_->send(systemLinkFrame(mac(0x0A))));
    ASSERT_TRUE(clientConsole_->send(systemLinkFrame(mac(0x0C))));
    EXPECT_EQ(captureUntil(client_, 2, kWaitLimit), 2);
    EXPECT_EQ(pumpUntil({&host_}, [&] { return !host_.peers()[0].consoles().empty(); }), 1);

    EXPECT_EQ(host_.peers()[0].consoles(), std::vector<MacAddress>{mac(0x0C)});
    const auto injected = console_->receiveUntilQuiet(kQuiet);
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(MacAddress::sourceOf(injected[0].data()), mac(0x0C));
}

// What leaves a LAN is told by the system-link test alone, so a 38-byte
// frame is captured and sent; what goes onto the far LAN must be shaped like
// a console's frame, whose headers alone take 42 bytes.
TEST_F(RelayOnVeth, FramesOfMoreThan37BytesAreSentAndConsoleShapedOnesInjected) {
    join(client_, "127.0.0.1");
    ASSERT_TRUE(clientConsole_->send(systemLinkFrame(mac(0x37), 37)));
    ASSERT_TRUE(clientConsole_->send(systemLinkFrame(mac(0x38), 38)));
    ASSERT_TRUE(clientConsole_->send(systemLinkFrame(mac(0x42), 42)));
    EXPECT_EQ(captureUntil(client_, 2, kWaitLimit), 2);
    EXPECT_EQ(client_.captureAndForward(kFramesPerPass, true), 0);
    EXPECT_EQ(client_.localConsoles(), (std::vector<MacAddress>{mac(0x38), mac(0x42)}));

    EXPECT_EQ(pumpUntil({&host_}, [&] { return !host_.peers()[0].consoles().empty(); }), 1);
    const auto injected = console_->receiveUntilQuiet(kQuiet);
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0], systemLinkFrame(mac(0x42), 42));
    EXPECT_EQ(host_.peers()[0].consoles(), std::vector<MacAddress>{mac(0x42)});
    EXPECT_EQ(host_.injectRefusals().byReason[BRINDLE_REFUSE_NOT_IPV4], 1u);
}

// The host injects client A's frame on its LAN, where a second handle on
// the same segment (two interfaces on one bridge, or a second instance)
// captures it again. It is A's console, so it is dropped and client B
// never gets it; the host's own consoles still reach both clients.
TEST_F(RelayOnVeth, HostDropsRecapturedFramesOfOneClientInsteadOfSendingThemToAnother) {
    ASSERT_TRUE(addDevice(host_, pair_->hostDevice()));
    join(client_, "127.0.0.1");
    Tunnel clientB;
    join(clientB, "::1");
    ASSERT_EQ(host_.peers().size(), 2u);

    ASSERT_TRUE(clientConsole_->send(systemLinkFrame(mac(0x0C))));
    ASSERT_EQ(captureUntil(client_, 1, kWaitLimit), 1);
    EXPECT_EQ(pumpUntil({&host_}, [&] { return !host_.peers()[0].consoles().empty(); }), 1);
    // Injected once per handle; each handle sees the other's copy.
    EXPECT_EQ(console_->receiveUntilQuiet(kQuiet).size(), 2u);
    EXPECT_EQ(host_.captureAndForward(kFramesPerPass, true), 0);
    EXPECT_EQ(host_.captureAndForward(kFramesPerPass, true), 0);
    EXPECT_EQ(host_.interfaces().size(), 2u);
    EXPECT_TRUE(host_.localConsoles().empty());

    ASSERT_TRUE(console_->send(systemLinkFrame(mac(0x0A))));
    EXPECT_GE(captureUntil(host_, 1, kWaitLimit), 1);
    pumpUntil({&clientB, &client_}, [&] {
        return !clientB.peers()[0].consoles().empty() && !client_.peers()[0].consoles().empty();
    });
    EXPECT_EQ(clientB.peers()[0].consoles(), std::vector<MacAddress>{mac(0x0A)});
    EXPECT_EQ(client_.peers()[0].consoles(), std::vector<MacAddress>{mac(0x0A)});
    EXPECT_EQ(host_.localConsoles(), std::vector<MacAddress>{mac(0x0A)});
}

TEST_F(RelayOnVeth, ReceiveAfterTeardownGivesMinusOneOnBothSides) {
    join(client_, "127.0.0.1");
    host_.stop();
    EXPECT_EQ(host_.receive(kDatagramsPerPass), -1);
    // The host's "done" ends the client's session as it is read.
    pumpUntil({&client_}, [&] { return !client_.socketOpen(); });
    EXPECT_FALSE(client_.socketOpen());
    EXPECT_EQ(client_.receive(0), -1);
}

// A Tunnel need not be started to capture: it counts and learns alone.
using CaptureOnlyTunnel = test::VethTest;

TEST_F(CaptureOnlyTunnel, BurstOfTwentyIsReadFifteenPerCall) {
    // Both handles in this process, so that the kernel hands each frame to
    // both at once; through helpers, one helper may pass it on later.
    const std::string device = kInProcessPrefix + pair_->hostDevice();
    Tunnel tunnel;
    ASSERT_TRUE(addDevice(tunnel, device));
    CaptureInterface bystander(device.c_str());
    ASSERT_TRUE(bystander.open());
    for (uint8_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(console_->send(systemLinkFrame(mac(i))));
    }
    // Every handle on the device gets each frame at the same moment, so once
    // the bystander holds all twenty the tunnel's handle does too.
    int seen = 0;
    std::vector<uint8_t> buffer(kFrameBufferSize);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (seen < 20 && std::chrono::steady_clock::now() < deadline) {
        seen += bystander.readFrame(buffer.data(), buffer.size()) > 0 ? 1 : 0;
    }
    ASSERT_EQ(seen, 20);

    EXPECT_EQ(tunnel.captureAndForward(kFramesPerPass, true), 15);
    EXPECT_EQ(tunnel.localConsoles().size(), 15u);
    EXPECT_EQ(tunnel.captureAndForward(kFramesPerPass, true), 5);
    EXPECT_EQ(tunnel.captureAndForward(kFramesPerPass, true), 0);
    EXPECT_EQ(tunnel.localConsoles().size(), 20u);
    EXPECT_EQ(tunnel.localConsoles().front(), mac(0));
    EXPECT_EQ(tunnel.localConsoles().back(), mac(19));
}

// With traffic only on the second of two interfaces, the first call that
// sees it reads both, keeps a fresh handle on the second and closes the
// first; the lock happens once.
TEST_F(CaptureOnlyTunnel, LocksToTheInterfaceThatCarriesTrafficAndClosesTheOther) {
    std::unique_ptr<test::VethNamespace> second;
    std::unique_ptr<test::RawLink> secondConsole;
    addPairWithConsole(second, secondConsole);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }

    Tunnel tunnel;
    ASSERT_TRUE(addDevice(tunnel, pair_->hostDevice()));
    ASSERT_TRUE(addDevice(tunnel, second->hostDevice()));
    ASSERT_EQ(packetSocketsOn(pair_->hostDevice()), 1);
    ASSERT_EQ(packetSocketsOn(second->hostDevice()), 1);
    EXPECT_EQ(tunnel.captureAndForward(kFramesPerPass, true), 0);

    ASSERT_TRUE(secondConsole->send(systemLinkFrame(mac(0x02))));
    EXPECT_EQ(captureUntil(tunnel, 1, kWaitLimit), 1);
    ASSERT_EQ(tunnel.interfaces().size(), 1u);
    EXPECT_STREQ(tunnel.interfaces()[0].deviceName(), second->hostDevice().c_str());
    EXPECT_TRUE(tunnel.interfaces()[0].isOpen());
    EXPECT_EQ(packetSocketsOn(pair_->hostDevice()), 0);
    EXPECT_EQ(packetSocketsOn(second->hostDevice()), 1);

    // The first LAN is no longer heard; the second still is.
    ASSERT_TRUE(console_->send(systemLinkFrame(mac(0x01))));
    ASSERT_TRUE(secondConsole->send(systemLinkFrame(mac(0x03))));
    EXPECT_EQ(captureUntil(tunnel, 1, kWaitLimit), 1);
    EXPECT_EQ(tunnel.localConsoles(), (std::vector<MacAddress>{mac(0x02), mac(0x03)}));
}

}  // namespace
}  // namespace brindle

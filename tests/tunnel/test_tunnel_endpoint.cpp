// An emulator endpoint as a Tunnel's capture interface, on loopback: the
// emulator and the peer are UDP test sockets.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_frames.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/capture_interface.h"
#include "tunnel/emulator_endpoint.h"
#include "tunnel/mac_address.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using std::chrono::milliseconds;
using test::UdpTestSocket;

// Limits given to one pass of captureAndForward and receive; the flood test needs 2000 datagrams
// to be far more than one pass of 15 can take, so the endpoint is still readable afterwards.
constexpr int kFramesPerPass = 15;
constexpr int kDatagramsPerPass = 15;
constexpr milliseconds kQuiet{100};

// The source MAC is 00:50:F2:00:00:id, the same address consoleMac(id) builds, so the tests can
// compare the consoles the host learned with the frames they sent; the default 120 bytes is the
// length readFrame returns in the copy test.
std::vector<uint8_t> consoleFrame(uint8_t id, size_t size = 120) {
    test::FrameSpec spec;
    spec.source = {0x00, 0x50, 0xF2, 0x00, 0x00, id};
    spec.size = size;
    return test::makeFrame(spec);
}

MacAddress consoleMac(uint8_t id) {
    return MacAddress{{0x00, 0x50, 0xF2, 0x00, 0x00, id}};
}

class TunnelEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = test::startLoopbackHost();
        // The port comes from a temporary socket that closes at the end of this statement, which
        // leaves the port free for the endpoint to bind.
        const uint16_t port = UdpTestSocket("127.0.0.1").port();
        endpointText_ = "udp:" + std::to_string(port);
        endpointPort_ = port;
        CaptureInterface endpoint(endpointText_.c_str());
        ASSERT_TRUE(endpoint.open()) << endpoint.errorText();
        // The local endpoint is destroyed when SetUp returns, so the tests work only if the copy
        // stored in the host shares its open socket.
        ASSERT_TRUE(host_->addInterface(endpoint)) << "the copy did not share the socket";
        ASSERT_TRUE(test::joinHost(*host_, client_));
    }

    // Sends from the emulator and runs capture passes until one counts it.
    int emulatorSends(const UdpTestSocket &emulator, const std::vector<uint8_t> &frame) {
        // Waiting until the endpoint is readable puts the datagram in place before the pass, so
        // the count the pass returns does not depend on timing.
        EXPECT_TRUE(emulator.sendTo(frame, "127.0.0.1", endpointPort_));
        EXPECT_TRUE(test::waitReadable(host_->interfaces()[0].selectableFd()));
        return host_->captureAndForward(kFramesPerPass, true);
    }

    std::unique_ptr<Tunnel> host_;
    UdpTestSocket client_{"127.0.0.1"};
    std::string endpointText_;
    uint16_t endpointPort_ = 0;
};

TEST_F(TunnelEndpointTest, EmulatorFramesReachPeersAndPeerFramesReachTheEmulator) {
    UdpTestSocket emulator("127.0.0.1");
    const std::vector<uint8_t> fromEmulator = consoleFrame(0x0E, 1514);
    // A 1514-byte frame, a full 1500-byte payload plus its 14-byte header, reaches the client
    // unchanged, and the host records the emulator's source as a local console.
    EXPECT_EQ(emulatorSends(emulator, fromEmulator), 1);
    const auto atClient = client_.receive();
    ASSERT_TRUE(atClient.has_value());
    EXPECT_EQ(atClient->bytes, fromEmulator);
    EXPECT_EQ(host_->localConsoles(), std::vector<MacAddress>{consoleMac(0x0E)});

    const std::vector<uint8_t> fromPeer = consoleFrame(0x0C);
    ASSERT_TRUE(test::sendToTunnel(client_, *host_, fromPeer));
    EXPECT_EQ(test::deliver(*host_), 1);
    const auto atEmulator = emulator.receive();
    ASSERT_TRUE(atEmulator.has_value());
    EXPECT_EQ(atEmulator->bytes, fromPeer);
    // The reverse path: the host hands the peer's frame to the emulator and records 0x0C as a
    // console of peer 0.
    EXPECT_EQ(host_->peers()[0].consoles(), std::vector<MacAddress>{consoleMac(0x0C)});
}

TEST_F(TunnelEndpointTest, PeerConsoleFrameComingBackFromTheEmulatorIsNotSentAgain) {
    UdpTestSocket emulator("127.0.0.1");
    ASSERT_EQ(emulatorSends(emulator, consoleFrame(0x0E)), 1);
    ASSERT_TRUE(client_.receive().has_value());
    const std::vector<uint8_t> fromPeer = consoleFrame(0x0C);
    ASSERT_TRUE(test::sendToTunnel(client_, *host_, fromPeer));
    ASSERT_EQ(test::deliver(*host_), 1);
    ASSERT_TRUE(emulator.receive().has_value());

    // Once 0x0C is known as the peer's console, the same frame coming back through the emulator
    // forwards nothing (count 0), and settle shows nothing went back to the client.
    EXPECT_EQ(emulatorSends(emulator, fromPeer), 0);
    EXPECT_TRUE(test::settle(*host_, client_).empty()) << "a peer's frame went back to it";
}

// 2000 datagrams that are not frames are queued ahead of the peer's datagram. The pass forwards
// none of them (0), receive still handles the peer's datagram, and the endpoint stays readable.
// That shows one pass took only a bounded batch, which the floodBounded counter records once.
TEST_F(TunnelEndpointTest, FloodOnTheEndpointLeavesEachPassBoundedAndPeersServed) {
    UdpTestSocket flooder("127.0.0.1");
    const int flood = 2000;
    for (int i = 0; i < flood; ++i)
        ASSERT_TRUE(flooder.sendTo(test::bytesOf("flood"), "127.0.0.1", endpointPort_));
    const std::vector<uint8_t> fromPeer = consoleFrame(0x0C);
    ASSERT_TRUE(test::sendToTunnel(client_, *host_, fromPeer));
    ASSERT_TRUE(test::waitReadable(host_->socketDescriptor()));

    // One pass as the run loop makes it: the flood costs a bounded batch and
    // the peer's datagram behind it is handled in the same pass.
    EXPECT_EQ(host_->captureAndForward(kFramesPerPass, true), 0);
    EXPECT_EQ(host_->receive(kDatagramsPerPass), 1);
    EXPECT_TRUE(test::waitReadable(host_->interfaces()[0].selectableFd(), milliseconds(0)))
        << "one pass read the whole flood";
    EXPECT_EQ(host_->interfaces()[0].endpointCounters().floodBounded, 1u);
}

TEST(EndpointInterface, CopiesShareOneSocketAndASecondOpenOfThePortFails) {
    const uint16_t port = UdpTestSocket("127.0.0.1").port();
    const std::string text = "udp:" + std::to_string(port);
    auto original = std::make_unique<CaptureInterface>(text.c_str());
    ASSERT_TRUE(original->open()) << original->errorText();
    // A copy reports the same descriptor as the original. A second interface on the same port
    // fails to open and gives error text. After the original is destroyed, the copy still reads
    // the 120-byte frame, so the socket stays open while any copy is alive.
    CaptureInterface copy(*original);
    ASSERT_TRUE(copy.isOpen());
    EXPECT_EQ(copy.selectableFd(), original->selectableFd());

    CaptureInterface stranger(text.c_str());
    EXPECT_FALSE(stranger.open());
    EXPECT_STRNE(stranger.errorText(), "");

    original.reset();
    UdpTestSocket emulator("127.0.0.1");
    ASSERT_TRUE(emulator.sendTo(consoleFrame(0x0E), "127.0.0.1", port));
    ASSERT_TRUE(test::waitReadable(copy.selectableFd()));
    std::vector<uint8_t> buffer(kFrameBufferSize);
    EXPECT_EQ(copy.readFrame(buffer.data(), buffer.size()), 120);
}

TEST(EndpointInterface, BadEndpointTextDoesNotOpenAndSaysWhy) {
    CaptureInterface endpoint("udp:localhost:9968");
    EXPECT_FALSE(endpoint.open());
    EXPECT_FALSE(endpoint.isOpen());
    EXPECT_STRNE(endpoint.errorText(), "");
}

}  // namespace
}  // namespace brindle

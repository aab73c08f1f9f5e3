// An emulator endpoint beside capture devices in one Tunnel: the console on
// a veth pair and the emulator on loopback share their frames, and the lock
// to the active device keeps the endpoint.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "capture_steps.h"
#include "support/raw_link.h"
#include "support/test_frames.h"
#include "support/udp_test_socket.h"
#include "support/veth_test.h"
#include "tunnel/capture_interface.h"
#include "tunnel/mac_address.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using test::addDevice;

using test::captureUntil;

using std::chrono::milliseconds;
using test::UdpTestSocket;

constexpr milliseconds kWaitLimit{5000};

MacAddress mac(uint8_t last) {
    return MacAddress{{0x00, 0x50, 0xF2, 0x00, 0x00, last}};
}

std::vector<uint8_t> systemLinkFrame(uint8_t last, size_t size = 120) {
    test::FrameSpec spec;
    spec.source = mac(last).bytes;
    spec.size = size;
    return test::makeFrame(spec);
}

class EndpointBesideDevice : public test::VethTest {
protected:
    void SetUp() override {
        VethTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        endpointPort_ = UdpTestSocket("127.0.0.1").port();
        endpoint_ = "udp:" + std::to_string(endpointPort_);
    }

    uint16_t endpointPort_ = 0;
    std::string endpoint_;
    UdpTestSocket emulator_{"127.0.0.1"};
};

TEST_F(EndpointBesideDevice, ConsoleAndEmulatorHearEachOtherAsOnOneLan) {
    Tunnel tunnel;
    ASSERT_TRUE(addDevice(tunnel, pair_->hostDevice()));
    ASSERT_TRUE(addDevice(tunnel, endpoint_));

    const std::vector<uint8_t> fromEmulator = systemLinkFrame(0x0E);
    ASSERT_TRUE(emulator_.sendTo(fromEmulator, "127.0.0.1", endpointPort_));
    EXPECT_EQ(captureUntil(tunnel, 1, kWaitLimit), 1);
    EXPECT_EQ(console_->receive(kWaitLimit), fromEmulator);

    const std::vector<uint8_t> fromConsole = systemLinkFrame(0x0A, 1514);
    ASSERT_TRUE(console_->send(fromConsole));
    EXPECT_EQ(captureUntil(tunnel, 1, kWaitLimit), 1);
    const auto atEmulator = emulator_.receive();
    ASSERT_TRUE(atEmulator.has_value());
    EXPECT_EQ(atEmulator->bytes, fromConsole);

    // Both stay: a device beside an endpoint is no guess to be narrowed.
    ASSERT_EQ(tunnel.interfaces().size(), 2u);
    EXPECT_EQ(tunnel.localConsoles(), (std::vector<MacAddress>{mac(0x0E), mac(0x0A)}));
}

TEST_F(EndpointBesideDevice, LockToTheActiveDeviceKeepsTheEndpointAndItsEmulators) {
    std::unique_ptr<test::VethNamespace> second;
    std::unique_ptr<test::RawLink> secondConsole;
    addPairWithConsole(second, secondConsole);
    if (IsSkipped() || HasFatalFailure())
        return;

    Tunnel tunnel;
    ASSERT_TRUE(addDevice(tunnel, pair_->hostDevice()));
    ASSERT_TRUE(addDevice(tunnel, endpoint_));
    ASSERT_TRUE(addDevice(tunnel, second->hostDevice()));
    // The emulator speaks first: the endpoint learns it, and the lock does
    // not happen on its frame.
    ASSERT_TRUE(emulator_.sendTo(systemLinkFrame(0x0E), "127.0.0.1", endpointPort_));
    EXPECT_EQ(captureUntil(tunnel, 1, kWaitLimit), 1);
    ASSERT_EQ(tunnel.interfaces().size(), 3u);

    ASSERT_TRUE(secondConsole->send(systemLinkFrame(0x02)));
    EXPECT_EQ(captureUntil(tunnel, 1, kWaitLimit), 1);
    ASSERT_EQ(tunnel.interfaces().size(), 2u);
    EXPECT_EQ(std::string(tunnel.interfaces()[0].deviceName()), second->hostDevice());
    EXPECT_EQ(std::string(tunnel.interfaces()[1].deviceName()), endpoint_);

    // The endpoint moved over with its socket and what it learnt: the
    // emulator is still sent the second LAN's frames.
    emulator_.drain(milliseconds(100));
    const std::vector<uint8_t> fromConsole = systemLinkFrame(0x03);
    ASSERT_TRUE(secondConsole->send(fromConsole));
    EXPECT_EQ(captureUntil(tunnel, 1, kWaitLimit), 1);
    const auto atEmulator = emulator_.receive();
    ASSERT_TRUE(atEmulator.has_value());
    EXPECT_EQ(atEmulator->bytes, fromConsole);
}

}  // namespace
}  // namespace brindle

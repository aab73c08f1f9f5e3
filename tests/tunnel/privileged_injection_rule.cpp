// What a stranger can put on an open host's LAN: one hello makes it a peer,
// and then it sends frames that pass the system-link test but are no
// console's. Each is refused by the host's injection rule, counted by its
// reason, and never learned as a console; a console's frame sent after it
// is the first thing on the wire.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_steps.h"
#include "support/attack_frames.h"
#include "support/netns.h"
#include "support/test_frames.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "support/veth_test.h"
#include "tunnel/mac_address.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

constexpr std::chrono::milliseconds kWaitLimit{5000};
constexpr std::chrono::milliseconds kQuiet{200};
const test::HardwareAddress kFenceConsole{{0x00, 0x50, 0xF2, 0x00, 0x00, 0xFE}};

std::vector<uint8_t> fenceFrame() {
    test::FrameSpec spec;
    spec.source = kFenceConsole;
    spec.size = 77;
    return test::makeFrame(spec);
}

class OpenHost : public test::VethTest {
protected:
    void SetUp() override {
        VethTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string error;
        ASSERT_TRUE(test::addRouterNeighbour(pair_->hostDevice(), error)) << error;
        ASSERT_EQ(host_.startHosting(SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
        ASSERT_TRUE(test::addDevice(host_, pair_->hostDevice()));
        ASSERT_TRUE(test::joinHost(host_, stranger_));
    }

    Tunnel host_;
    test::UdpTestSocket stranger_{"127.0.0.1"};
};

class AttackThroughOpenHost : public OpenHost, public ::testing::WithParamInterface<size_t> {};

TEST_P(AttackThroughOpenHost, IsRefusedCountedAndNotLearned) {
    const test::AttackFrame attack = test::attackFrames(test::deviceAddressOf(pair_->hostDevice()),
                                                        test::kAttackRouter)[GetParam()];
    ASSERT_TRUE(test::sendToTunnel(stranger_, host_, attack.frame));
    EXPECT_EQ(test::deliver(host_), 0);
    ASSERT_TRUE(test::sendToTunnel(stranger_, host_, fenceFrame()));
    EXPECT_EQ(test::deliver(host_), 1);

    EXPECT_EQ(console_->receive(kWaitLimit), fenceFrame());
    EXPECT_FALSE(console_->receive(kQuiet));
    EXPECT_EQ(host_.injectRefusals().byReason[attack.refusal], 1u);
    EXPECT_EQ(host_.injectRefusals().total(), 1u);
    EXPECT_EQ(host_.peers()[0].consoles(), std::vector<MacAddress>{MacAddress{kFenceConsole}});
    EXPECT_TRUE(host_.localConsoles().empty());
}

INSTANTIATE_TEST_SUITE_P(Attacks, AttackThroughOpenHost,
                         ::testing::Range<size_t>(0, test::attackNames().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return test::attackNames()[info.param];
                         });

// A game's traffic: a console's broadcast discovery, then unicast between
// consoles that have been seen on each side.
TEST_F(OpenHost, UnicastReachesAConsoleSeenOnTheLanAndNoOtherAddress) {
    test::FrameSpec local;
    local.source = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x0A};
    ASSERT_TRUE(console_->send(test::makeFrame(local)));
    ASSERT_EQ(test::captureUntil(host_, 1, kWaitLimit), 1);

    test::FrameSpec reply;
    reply.source = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x0C};
    reply.destination = local.source;
    ASSERT_TRUE(test::sendToTunnel(stranger_, host_, test::makeFrame(reply)));
    EXPECT_EQ(test::deliver(host_), 1);
    EXPECT_EQ(console_->receive(kWaitLimit), test::makeFrame(reply));
    EXPECT_EQ(host_.injectRefusals().total(), 0u);
}

}  // namespace
}  // namespace brindle

// "PING" answers are rationed per source address, so that someone who forges
// an address cannot aim a stream of "PONG"s at it through a host, while a
// channel list still gets its answer.

#include <chrono>
#include <cstdint>
#include <memory>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/tunnel_harness.h"
#include "tunnel/control_codes.h"
#include "tunnel/probe_rate_limiter.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

SocketAddress source(uint32_t n, uint16_t port = 4000) {
    in_addr ip{};
    ip.s_addr = htonl((127u << 24) | (2u << 16) | n);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, text, sizeof text);
    return SocketAddress::fromNumeric(text, port).mappedToIpv6();
}

class ProbeRateTest : public ::testing::Test {
protected:
    void SetUp() override { host_ = test::startLoopbackHost(&clock_); }

    bool answered(const SocketAddress &from) {
        return host_->processDatagram(kProbeCode.data(), kProbeCode.size(), from) ==
               DatagramOutcome::Handled;
    }

    test::FakeClock clock_;
    std::unique_ptr<Tunnel> host_;
};

TEST_F(ProbeRateTest, OneAddressGetsItsBurstThenOneAnswerPerRefill) {
    for (int i = 0; i < kProbeBurst; ++i)
        ASSERT_TRUE(answered(source(1))) << i;
    // Another port of the same address draws on the same share.
    EXPECT_FALSE(answered(source(1, 4001)));
    EXPECT_FALSE(answered(source(1)));
    EXPECT_EQ(host_->drops().rateLimited, 2u);
    clock_.advance(kProbeRefill - std::chrono::milliseconds(1));
    EXPECT_FALSE(answered(source(1)));
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(answered(source(1)));
    EXPECT_FALSE(answered(source(1)));
    // A long pause refills the burst, no more.
    clock_.advance(std::chrono::hours(1));
    for (int i = 0; i < kProbeBurst; ++i)
        ASSERT_TRUE(answered(source(1))) << i;
    EXPECT_FALSE(answered(source(1)));
}

TEST_F(ProbeRateTest, OtherAddressesKeepTheirAnswersWhileOneIsExhausted) {
    for (int i = 0; i <= kProbeBurst; ++i)
        answered(source(1));
    for (uint32_t n = 2; n < 2 + 4 * kProbeSlots; ++n) {
        // Addresses that share a slot with an exhausted one share its limit.
        const bool sharesSlot =
            AddressIdentityHash{}(AddressIdentity::of(source(n))) % kProbeSlots ==
            AddressIdentityHash{}(AddressIdentity::of(source(1))) % kProbeSlots;
        if (!sharesSlot) {
            EXPECT_TRUE(answered(source(n))) << n;
        }
    }
    // Thousands of other addresses did not give the exhausted one a new share.
    EXPECT_FALSE(answered(source(1)));
}

TEST_F(ProbeRateTest, PongStillReachesTheProber) {
    test::UdpTestSocket prober("127.0.0.2");
    EXPECT_TRUE(test::settle(*host_, prober).empty());
}

}  // namespace
}  // namespace brindle

// Console lists are bounded: a peer that sends frames from ever new source
// addresses cannot make the relay remember, inject or scan more than the
// bound, and the bound never lets a frame travel back where it came from.

#include <cstdint>
#include <memory>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/test_frames.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/capture_interface.h"
#include "tunnel/console_table.h"
#include "tunnel/control_codes.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

// Builds distinct addresses from a counter. The first three bytes are fixed and the low 24 bits of
// n fill the rest, so n = 0x010203 gives 00:50:F2:01:02:03. Values of n beyond 24 bits would
// repeat earlier addresses.
MacAddress macNumber(uint32_t n) {
    return MacAddress{{0x00, 0x50, 0xF2, static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}};
}

// A default test frame with only its source address replaced, since the console bound is keyed on
// source addresses.
std::vector<uint8_t> frameFrom(const MacAddress &mac) {
    test::FrameSpec spec;
    spec.source = mac.bytes;
    return test::makeFrame(spec);
}

// Filling the table to kConsoleLimit returns Added each time. One more new address returns Full
// and is not stored, while every stored one returns Known and stays at its insertion index.
TEST(ConsoleTableTest, KeepsOrderAndRefusesNewAddressesOnceFull) {
    ConsoleTable table;
    for (uint32_t n = 0; n < kConsoleLimit; ++n)
        ASSERT_EQ(table.add(macNumber(n)), ConsoleTable::AddResult::Added) << n;
    EXPECT_TRUE(table.full());
    EXPECT_EQ(table.add(macNumber(kConsoleLimit)), ConsoleTable::AddResult::Full);
    EXPECT_FALSE(table.contains(macNumber(kConsoleLimit)));
    for (uint32_t n = 0; n < kConsoleLimit; ++n) {
        EXPECT_TRUE(table.contains(macNumber(n))) << n;
        EXPECT_EQ(table.add(macNumber(n)), ConsoleTable::AddResult::Known) << n;
        EXPECT_EQ(table.entries()[n], macNumber(n));
    }
    EXPECT_EQ(table.size(), kConsoleLimit);
}

TEST(ConsoleTableTest, AddressesThatShareASlotAreToldApart) {
    // Far more candidates than slots: many of them collide.
    ConsoleTable table;
    // Multiplying by 256 leaves the last byte zero, so the addresses differ only in the two bytes
    // above it. contains must then be true exactly for the first kConsoleLimit of them and false
    // for the three times as many that were never added.
    for (uint32_t n = 0; n < kConsoleLimit; ++n)
        table.add(macNumber(n * 256));
    for (uint32_t n = 0; n < 4 * kConsoleLimit; ++n)
        EXPECT_EQ(table.contains(macNumber(n * 256)), n < kConsoleLimit) << n;
}

class PeerConsoleBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = test::startLoopbackHost(&clock_);
        peer_ = SocketAddress::fromNumeric("127.1.0.1", 4000).mappedToIpv6();
        host_->processDatagram(kHelloCode.data(), kHelloCode.size(), peer_);
        host_->processDatagram(kAcknowledgeCode.data(), kAcknowledgeCode.size(), peer_);
        ASSERT_EQ(host_->peers().size(), 1u);
    }

    DatagramOutcome frame(const MacAddress &mac) {
        const std::vector<uint8_t> bytes = frameFrom(mac);
        return host_->processDatagram(bytes.data(), bytes.size(), peer_);
    }

    test::FakeClock clock_;
    std::unique_ptr<Tunnel> host_;
    SocketAddress peer_;
};

// The first kConsoleLimit sources are injected. The next 49 × kConsoleLimit are dropped, and each
// is counted under consoleBound and none under badDatagram.
TEST_F(PeerConsoleBoundTest, FramesFromNewSourcesBeyondTheBoundAreNeitherLearnedNorInjected) {
    for (uint32_t n = 0; n < kConsoleLimit; ++n)
        ASSERT_EQ(frame(macNumber(n)), DatagramOutcome::Injected) << n;
    for (uint32_t n = kConsoleLimit; n < 50 * kConsoleLimit; ++n)
        ASSERT_EQ(frame(macNumber(n)), DatagramOutcome::Dropped) << n;
    EXPECT_EQ(host_->peers()[0].consoles().size(), kConsoleLimit);
    EXPECT_EQ(host_->drops().consoleBound, 49 * kConsoleLimit);
    EXPECT_EQ(host_->drops().badDatagram, 0u);
    EXPECT_FALSE(host_->isRemoteConsole(macNumber(kConsoleLimit)));
    // Consoles learned before the bound was reached keep playing.
    EXPECT_EQ(frame(macNumber(0)), DatagramOutcome::Injected);
    EXPECT_EQ(frame(macNumber(kConsoleLimit - 1)), DatagramOutcome::Injected);
}

// The LAN side: an emulator endpoint on loopback stands in for the capture
// device, so the frames go through captureAndForward as captured ones do.
TEST(LocalConsoleBoundTest, LanFramesFromNewSourcesBeyondTheBoundAreNeitherLearnedNorForwarded) {
    std::unique_ptr<Tunnel> host = test::startLoopbackHost();
    // The temporary socket only picks a free port and closes at the end of the statement. That
    // port then becomes the "udp:" capture interface the console sends to.
    const uint16_t lanPort = test::UdpTestSocket("127.0.0.1").port();
    CaptureInterface lan(("udp:" + std::to_string(lanPort)).c_str());
    ASSERT_TRUE(lan.open()) << lan.errorText();
    ASSERT_TRUE(host->addInterface(lan));
    test::UdpTestSocket client("127.0.0.1");
    ASSERT_TRUE(test::joinHost(*host, client));

    test::UdpTestSocket console("127.0.0.1");
    // Sends one frame from the console to the LAN endpoint, waits until the interface's descriptor
    // is readable, and runs one captureAndForward. Its result is summed as the number of frames
    // forwarded.
    const auto captureOne = [&](const MacAddress &mac) {
        EXPECT_TRUE(console.sendTo(frameFrom(mac), "127.0.0.1", lanPort));
        EXPECT_TRUE(test::waitReadable(host->interfaces()[0].selectableFd()));
        return host->captureAndForward(15, true);
    };
    constexpr uint32_t kBeyond = 16;
    // Of kConsoleLimit + 16 distinct sources, only the first kConsoleLimit may be forwarded; the
    // 16 beyond are counted under consoleBound.
    int forwarded = 0;
    for (uint32_t n = 0; n < kConsoleLimit + kBeyond; ++n)
        forwarded += captureOne(macNumber(n));
    EXPECT_EQ(forwarded, static_cast<int>(kConsoleLimit));
    EXPECT_EQ(host->localConsoles().size(), kConsoleLimit);
    EXPECT_FALSE(host->isLocalConsole(macNumber(kConsoleLimit)));
    EXPECT_EQ(host->drops().consoleBound, kBeyond);
    // A console learned before the bound was reached keeps playing.
    EXPECT_EQ(captureOne(macNumber(0)), 1);

    // Collects until 200 ms pass with nothing arriving. The client must have received the
    // kConsoleLimit frames in the order sent, plus the repeat from macNumber(0).
    std::vector<std::vector<uint8_t>> atClient;
    while (const auto datagram = client.receive(std::chrono::milliseconds(200)))
        atClient.push_back(datagram->bytes);
    ASSERT_EQ(atClient.size(), kConsoleLimit + 1);
    for (uint32_t n = 0; n < kConsoleLimit; ++n)
        EXPECT_EQ(atClient[n], frameFrom(macNumber(n))) << n;
}

}  // namespace
}  // namespace brindle

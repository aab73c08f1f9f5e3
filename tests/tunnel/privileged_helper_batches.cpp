// The capture helper moves many frames per wake-up: everything its devices
// hold goes to the relay in one round, and a burst from the relay is taken in
// batches. To make a burst wait whole, the helper is frozen (SIGSTOP) while
// the frames are queued and thawed afterwards. Batching must change nothing
// of what the helper lets through: every frame of a batch is judged alone.

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_steps.h"
#include "support/raw_link.h"
#include "support/test_frames.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "support/veth_test.h"
#include "tunnel/capture_backend.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/capture_interface.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using test::FrameSpec;
using test::frameSpec;
using test::makeFrame;
using test::processStatusField;
using test::readWithin;

constexpr std::chrono::milliseconds kWaitLimit{5000};
// Long enough for a frame on a veth pair to be delivered many times over.
constexpr std::chrono::milliseconds kSettle{200};
constexpr int kVethMtu = 1500;
// More than one batch of the helper's, fewer than its ring holds.
constexpr int kBurst = 40;

// A system-link frame told apart from the others of its burst by its size.
std::vector<uint8_t> burstFrame(int index) {
    return makeFrame(frameSpec(0x0800, 1, 0xFFFFFFFF, 60 + static_cast<size_t>(index)));
}

// Times the process went to sleep by itself: each is the end of a wake-up.
long sleepsOf(pid_t pid) {
    const std::string count = processStatusField(pid, "voluntary_ctxt_switches");
    return count.empty() ? -1 : std::stol(count);
}

bool waitForState(pid_t pid, const std::string &state) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (processStatusField(pid, "State") == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class HelperBatches : public test::VethTest {
protected:
    void SetUp() override {
        test::VethTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        addPairWithConsole(second_, secondConsole_);
        if (IsSkipped() || HasFatalFailure())
            return;
        helper_ = CaptureHelperSession::start({pair_->hostDevice(), second_->hostDevice()});
        ASSERT_TRUE(helper_->isOpen(pair_->hostDevice()))
            << helper_->failureOf(pair_->hostDevice());
        ASSERT_TRUE(helper_->isOpen(second_->hostDevice()))
            << helper_->failureOf(second_->hostDevice());
    }
    void TearDown() override {
        if (frozen_)
            thaw();
    }

    void freeze() {
        ASSERT_EQ(kill(helper_->pid(), SIGSTOP), 0);
        frozen_ = true;
        ASSERT_TRUE(waitForState(helper_->pid(), "T"));
    }
    void thaw() {
        frozen_ = false;
        ASSERT_EQ(kill(helper_->pid(), SIGCONT), 0);
    }

    std::unique_ptr<test::VethNamespace> second_;
    std::unique_ptr<test::RawLink> secondConsole_;
    std::shared_ptr<CaptureHelperSession> helper_;
    bool frozen_ = false;
};

// Frames that wait on two devices at once all reach the relay's readers in
// the one wake-up that follows, in order, each whole.
TEST_F(HelperBatches, FramesWaitingOnEveryDeviceReachTheRelayInOneWakeUp) {
    const CaptureContext context{helper_};
    CaptureInterface first(pair_->hostDevice().c_str(), context);
    CaptureInterface second(second_->hostDevice().c_str(), context);
    ASSERT_TRUE(first.open()) << first.errorText();
    ASSERT_TRUE(second.open()) << second.errorText();
    // Handles of the test's own on the same devices: a frame one of them has
    // seen is in the helper's ring too, as every handle gets it in one pass.
    const std::string firstDirect = std::string(kInProcessPrefix) + pair_->hostDevice();
    const std::string secondDirect = std::string(kInProcessPrefix) + second_->hostDevice();
    CaptureInterface firstWitness(firstDirect.c_str());
    CaptureInterface secondWitness(secondDirect.c_str());
    ASSERT_TRUE(firstWitness.open()) << firstWitness.errorText();
    ASSERT_TRUE(secondWitness.open()) << secondWitness.errorText();

    freeze();
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(console_->send(burstFrame(i)));
        ASSERT_TRUE(secondConsole_->send(burstFrame(i)));
    }
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(readWithin(firstWitness, kWaitLimit), burstFrame(i)) << i;
        ASSERT_EQ(readWithin(secondWitness, kWaitLimit), burstFrame(i)) << i;
    }
    const long before = sleepsOf(helper_->pid());
    ASSERT_GE(before, 0);
    thaw();

    for (int i = 0; i < kBurst; ++i) {
        EXPECT_EQ(readWithin(first, kWaitLimit), burstFrame(i)) << i;
        EXPECT_EQ(readWithin(second, kWaitLimit), burstFrame(i)) << i;
    }
    ASSERT_TRUE(waitForState(helper_->pid(), "S"));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(sleepsOf(helper_->pid()) - before, 1)
        << "the helper went back to sleep more than once for frames that were all waiting";
}

// A hostile parent's burst, taken in batches: what the rules refuse stays
// off the wire, a message too large for the helper's slot is refused without
// spilling into the next, and every allowed frame goes out once, in order.
TEST_F(HelperBatches, EveryFrameOfABurstFromTheRelayIsJudgedOnItsOwn) {
    const std::vector<std::vector<uint8_t>> refused = {
        makeFrame(frameSpec(0x0806, 0x00000001, 0x0A000003, 60)),
        makeFrame(frameSpec(0x86DD, 0xDEADBEEF, 0x00000001, 80)),
        makeFrame(frameSpec(0x8100, 0x00000001, 0x0A000003, 64)),
        makeFrame(frameSpec(0x0800, 0x0A000002, 0x0A000003, 60)),
        makeFrame(frameSpec(0x0800, 0x00000001, 0xFFFFFFFF, kVethMtu + 14 + 1)),
        makeFrame(frameSpec(0x0800, 0x00000001, 0x00000001, 33)),
        // Larger than any slot of the helper's: the rest of it must not be
        // read as the next frame.
        makeFrame(frameSpec(0x0800, 0x00000001, 0xFFFFFFFF, 65536 + 60)),
    };
    char errorText[256] = {};
    const int reader = helper_->openReader(pair_->hostDevice(), errorText);
    ASSERT_GE(reader, 0) << errorText;
    const int bytes = 1 << 20;
    ASSERT_EQ(setsockopt(reader, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);

    freeze();
    std::vector<std::vector<uint8_t>> allowed;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < refused.size(); ++i) {
            ASSERT_EQ(send(reader, refused[i].data(), refused[i].size(), 0),
                      static_cast<ssize_t>(refused[i].size()));
            allowed.push_back(burstFrame(round * 10 + static_cast<int>(i)));
            ASSERT_EQ(send(reader, allowed.back().data(), allowed.back().size(), 0),
                      static_cast<ssize_t>(allowed.back().size()));
        }
    }
    thaw();

    EXPECT_EQ(console_->receiveUntilQuiet(kSettle, 2 * allowed.size()), allowed);
    close(reader);
    helper_->releaseReader(pair_->hostDevice());
}

// A burst of frame datagrams from a peer, read in batches, reaches the wire
// whole and in order: each batch goes to the helper in one hand-over.
TEST_F(HelperBatches, BurstFromAPeerReachesTheWireWholeAndInOrder) {
    std::unique_ptr<Tunnel> host = test::startLoopbackHost();
    ASSERT_TRUE(test::addDevice(*host, pair_->hostDevice()));
    test::UdpTestSocket peer("127.0.0.1");
    ASSERT_TRUE(test::joinHost(*host, peer));
    std::vector<std::vector<uint8_t>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(burstFrame(i));
        ASSERT_TRUE(test::sendToTunnel(peer, *host, burst.back()));
    }
    ASSERT_TRUE(test::waitReadable(host->socketDescriptor(), kWaitLimit));
    EXPECT_EQ(host->receive(0), kBurst);
    EXPECT_EQ(console_->receiveUntilQuiet(kSettle, 2 * burst.size()), burst);
}

// A burst captured on the host's LAN goes to every client, in order, each
// frame once: the frames of a batch leave in one hand-over to the socket.
TEST_F(HelperBatches, BurstCapturedOnTheLanReachesEveryPeerWholeAndInOrder) {
    std::unique_ptr<Tunnel> host = test::startLoopbackHost();
    ASSERT_TRUE(test::addDevice(*host, pair_->hostDevice()));
    std::vector<std::unique_ptr<test::UdpTestSocket>> peers;
    for (const char *address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        peers.push_back(std::make_unique<test::UdpTestSocket>(address));
        ASSERT_TRUE(test::joinHost(*host, *peers.back()));
    }
    std::vector<std::vector<uint8_t>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(burstFrame(i));
        ASSERT_TRUE(console_->send(burst.back()));
    }
    EXPECT_EQ(test::captureUntil(*host, kBurst, kWaitLimit), kBurst);
    for (const auto &peer : peers) {
        std::vector<std::vector<uint8_t>> frames;
        // Control codes (the host's pings) are four bytes; frames are more.
        for (test::UdpTestSocket::Datagram &datagram : peer->drain()) {
            if (datagram.bytes.size() > 4)
                frames.push_back(std::move(datagram.bytes));
        }
        EXPECT_EQ(frames, burst) << peer->host();
    }
}

}  // namespace
}  // namespace brindle

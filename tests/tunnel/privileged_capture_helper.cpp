// The capture helper on a real veth pair: what it keeps of its privilege,
// what it lets through to its parent and onto the wire, and how it ends. The
// injection cases talk to the helper's reader socket directly, as a hostile
// parent (or a user running the helper by hand) would.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_steps.h"
#include "support/netns.h"
#include "support/test_frames.h"
#include "support/veth_test.h"
#include "tunnel/capture_backend.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/capture_interface.h"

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
// A frame injected on a veth pair is delivered within a millisecond; waiting
// far longer for one that must not come.
constexpr std::chrono::milliseconds kNothingArrives{1000};
constexpr int kVethMtu = 1500;

// Gone or a zombie: the process runs no more.
bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string state = processStatusField(pid, "State");
        if (state.empty() || state == "Z") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// How many holders keep the device in promiscuous mode, -1 when unknown.
int promiscuity(const std::string &device) {
    std::string shown;
    if (test::runCommand({"ip", "-d", "link", "show", "dev", device}, &shown) != 0)
        return -1;
    const size_t at = shown.find("promiscuity ");
    return at == std::string::npos ? -1 : std::atoi(shown.c_str() + at + 12);
}

class CaptureHelper : public test::VethTest {
protected:
    void SetUp() override {
        test::VethTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        helper_ = CaptureHelperSession::start({pair_->hostDevice()});
        ASSERT_TRUE(helper_->isOpen(pair_->hostDevice()))
            << helper_->failureOf(pair_->hostDevice());
    }

    CaptureInterface openCapture() {
        CaptureInterface capture(pair_->hostDevice().c_str(), CaptureContext{helper_});
        EXPECT_TRUE(capture.open()) << capture.errorText();
        return capture;
    }

    std::shared_ptr<CaptureHelperSession> helper_;
};

TEST_F(CaptureHelper, HoldsNoCapabilityOnceItHasOpenedItsDevices) {
    const pid_t pid = helper_->pid();
    ASSERT_GT(pid, 0);
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        EXPECT_EQ(processStatusField(pid, set), "0000000000000000") << set;
    }
    EXPECT_EQ(processStatusField(pid, "NoNewPrivs"), "1");
    // Still captures with nothing left.
    CaptureInterface capture = openCapture();
    const std::vector<uint8_t> frame = makeFrame(frameSpec(0x0800, 1, 0xFFFFFFFF, 64));
    ASSERT_TRUE(console_->send(frame));
    EXPECT_EQ(readWithin(capture, kWaitLimit), frame);
}

struct RefusedInjection {
    const char *name;
    FrameSpec spec;
};

class InjectionRefused : public CaptureHelper,
                         public ::testing::WithParamInterface<RefusedInjection> {};

// Neither the parent's inject nor a raw request on the reader socket puts
// the frame on the wire; a valid frame sent after it arrives first.
TEST_P(InjectionRefused, NeverReachesTheWire) {
    CaptureInterface capture = openCapture();
    const std::vector<uint8_t> refused = makeFrame(GetParam().spec);
    EXPECT_EQ(capture.inject(refused.data(), refused.size()), -1);

    char errorText[256] = {};
    const int reader = helper_->openReader(pair_->hostDevice(), errorText);
    ASSERT_GE(reader, 0) << errorText;
    ASSERT_EQ(send(reader, refused.data(), refused.size(), 0),
              static_cast<ssize_t>(refused.size()));
    const std::vector<uint8_t> fence = makeFrame(frameSpec(0x0800, 1, 0xFFFFFFFF, 77));
    ASSERT_EQ(send(reader, fence.data(), fence.size(), 0), static_cast<ssize_t>(fence.size()));

    const std::optional<std::vector<uint8_t>> first = console_->receive(kWaitLimit);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, fence);
    EXPECT_FALSE(console_->receive(kSettle));
    close(reader);
    helper_->releaseReader(pair_->hostDevice());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, InjectionRefused,
    ::testing::Values(
        RefusedInjection{"ArpWithMatchingBytes", frameSpec(0x0806, 0x00000001, 0x0A000003, 60)},
        RefusedInjection{"Ipv6WithMatchingBytes", frameSpec(0x86DD, 0xDEADBEEF, 0x00000001, 80)},
        RefusedInjection{"VlanTaggedWithMatchingBytes",
                         frameSpec(0x8100, 0x00000001, 0x0A000003, 64)},
        RefusedInjection{"Ipv4NotSystemLink", frameSpec(0x0800, 0x0A000002, 0x0A000003, 60)},
        RefusedInjection{"LargerThanTheMtuAllows",
                         frameSpec(0x0800, 0x00000001, 0xFFFFFFFF, kVethMtu + 14 + 1)},
        RefusedInjection{"TooShortForTheAddresses", frameSpec(0x0800, 0x00000001, 0x00000001, 33)}),
    [](const ::testing::TestParamInfo<RefusedInjection> &info) { return info.param.name; });

TEST_F(CaptureHelper, InjectsSystemLinkIpv4UpToTheMtu) {
    CaptureInterface capture = openCapture();
    const std::vector<uint8_t> largest = makeFrame(frameSpec(0x0800, 1, 0xFFFFFFFF, kVethMtu + 14));
    ASSERT_EQ(capture.inject(largest.data(), largest.size()), 0);
    EXPECT_EQ(console_->receive(kWaitLimit), largest);
}

// A parent that injects a burst and ends at once (a console simulator, a run
// stopping) has had every one of those sends accepted.
TEST_F(CaptureHelper, BurstInjectedJustBeforeTheEndStillReachesTheWire) {
    constexpr size_t kBurst = 200;
    {
        CaptureInterface capture = openCapture();
        const std::vector<uint8_t> frame = makeFrame(frameSpec(0x0800, 1, 0xFFFFFFFF, 200));
        for (size_t i = 0; i < kBurst; ++i) {
            ASSERT_EQ(capture.inject(frame.data(), frame.size()), 0) << i;
        }
    }
    helper_.reset();
    EXPECT_EQ(console_->receiveUntilQuiet(kSettle, 2 * kBurst).size(), kBurst);
}

// Between runs the window only looks out for consoles: their discovery is
// broadcast, so the device stays out of promiscuous mode, and a watch puts
// nothing on the wire, whatever its parent sends.
TEST_F(CaptureHelper, WatchSeesConsolesWithoutPromiscuousModeAndNeverInjects) {
    const std::string device = pair_->hostDevice();
    EXPECT_EQ(promiscuity(device), 1) << "a run's helper captures every frame";
    helper_.reset();
    ASSERT_EQ(promiscuity(device), 0);

    const CaptureContext watch = prepareWatch({device});
    ASSERT_TRUE(watch.helper && watch.helper->isOpen(device)) << watch.helper->failureOf(device);
    EXPECT_EQ(promiscuity(device), 0);
    CaptureInterface capture(device.c_str(), watch);
    ASSERT_TRUE(capture.open()) << capture.errorText();
    const std::vector<uint8_t> discovery = makeFrame(frameSpec(0x0800, 1, 0xFFFFFFFF, 64));
    ASSERT_TRUE(console_->send(discovery));
    EXPECT_EQ(readWithin(capture, kWaitLimit), discovery);

    char errorText[256] = {};
    const int reader = watch.helper->openReader(device, errorText);
    ASSERT_GE(reader, 0) << errorText;
    ASSERT_EQ(send(reader, discovery.data(), discovery.size(), 0),
              static_cast<ssize_t>(discovery.size()));
    EXPECT_FALSE(console_->receive(kNothingArrives));
    close(reader);
    watch.helper->releaseReader(device);
}

TEST_F(CaptureHelper, OpensOnlyEthernetDevicesAndSaysWhy) {
    const std::string device = pair_->hostDevice();
    std::shared_ptr<CaptureHelperSession> helper =
        CaptureHelperSession::start({"lo", device, "brnodev0"});
    EXPECT_TRUE(helper->isOpen(device));
    EXPECT_FALSE(helper->isOpen("lo"));
    EXPECT_EQ(helper->failureOf("lo"), "lo: not an Ethernet device");
    EXPECT_FALSE(helper->isOpen("brnodev0"));
    EXPECT_EQ(helper->failureOf("brnodev0"), "brnodev0: no such network device");

    // The reason reaches the interface as the capture library's did.
    CaptureInterface loopback("lo");
    EXPECT_FALSE(loopback.open());
    EXPECT_STREQ(loopback.errorText(), "lo: not an Ethernet device");
    // A helper on every Ethernet device is tried in a namespace of its own
    // (privileged_console_free_devices.cpp): on this machine's it would hold
    // every other test's devices and the real ones in promiscuous mode.
}

// A parent may not make the helper open anything it was not started with,
// not even a device it has closed.
TEST_F(CaptureHelper, NeverOpensADeviceItWasNotStartedWith) {
    char errorText[256] = {};
    EXPECT_LT(helper_->openReader("lo", errorText), 0);
    ASSERT_TRUE(helper_->closeDevice(pair_->hostDevice()));
    EXPECT_LT(helper_->openReader(pair_->hostDevice(), errorText), 0);
    CaptureInterface capture(pair_->hostDevice().c_str(), CaptureContext{helper_});
    EXPECT_FALSE(capture.open());
}

TEST_F(CaptureHelper, ItsDeathLosesTheDevice) {
    CaptureInterface capture = openCapture();
    ASSERT_FALSE(capture.isLost());
    ASSERT_EQ(kill(helper_->pid(), SIGKILL), 0);

    std::vector<uint8_t> buffer(65535);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!capture.isLost() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(capture.readFrame(buffer.data(), buffer.size()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(capture.isLost());
    const std::vector<uint8_t> frame = makeFrame(frameSpec(0x0800, 1, 0xFFFFFFFF, 64));
    EXPECT_EQ(capture.inject(frame.data(), frame.size()), -1);
}

// A parent killed outright leaves no helper behind.
TEST_F(CaptureHelper, ExitsWhenItsParentDies) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        std::shared_ptr<CaptureHelperSession> helper =
            CaptureHelperSession::start({pair_->hostDevice()});
        const pid_t pid = helper->pid();
        (void)!write(report[1], &pid, sizeof pid);
        for (;;) {
            pause();
        }
    }
    close(report[1]);
    pid_t helperPid = -1;
    const ssize_t got = read(report[0], &helperPid, sizeof helperPid);
    close(report[0]);
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof helperPid));
    ASSERT_GT(helperPid, 0);
    EXPECT_TRUE(waitForProcessEnd(helperPid, kWaitLimit));
    if (!waitForProcessEnd(helperPid, std::chrono::milliseconds(0))) {
        kill(helperPid, SIGKILL);
    }
}

}  // namespace
}  // namespace brindle

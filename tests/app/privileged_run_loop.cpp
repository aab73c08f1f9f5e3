// A host run capturing on a real device: veth pairs in namespaces of the
// test's own, a console playing on the far end.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/run_loop.h"
#include "run_loop_harness.h"
#include "support/fake_clock.h"
#include "support/test_frames.h"
#include "support/veth_test.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/tunnel.h"

namespace brindle::test {
namespace {

using Strings = std::vector<std::string>;

struct LastNicCase {
    const char *name;
    bool autoDetect;
    bool storedAlready;  // last_nic already names the selected entry
};

class RunLoopCapture : public VethTest, public ::testing::WithParamInterface<LastNicCase> {};

TEST_P(RunLoopCapture, CountsLocalFramesListsConsolesAndRemembersTheInterfaceAndTheDetectedDevice) {
    const LastNicCase &c = GetParam();
    FakeClock clock;
    MemorySettings settings;
    ScriptedView view;
    const std::string device = pair_->hostDevice();
    RunLoop loop(view, settings, clock, [&](std::vector<CaptureDevice> &devices) {
        CaptureDevice entry;
        entry.name = device;
        entry.ethernet = true;
        // Never opened by automatic detection.
        CaptureDevice loopback;
        loopback.name = "lo";
        loopback.loopback = true;
        devices = {loopback, entry};
        return true;
    });
    loop.setMaxIdleWait(kMaxIdleWaitOtherClock);
    view.attach(loop);
    const QString selected =
        c.autoDetect ? QString::fromLatin1(kAutoDetectInterface) : QString::fromStdString(device);
    if (c.storedAlready)
        settings.lastNicValue = selected;

    FrameSpec other;
    other.ipSource = 0x0A000001;  // no system-link frame: neither counted nor learned
    other.ipDestination = 0x0A000002;
    auto sendFrames = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (!console_->send(makeFrame(FrameSpec{})))
                return false;
        }
        return console_->send(makeFrame(other));
    };
    QStringList localRowsSeen;
    view.play({
        [&] {
            EXPECT_EQ(loop.activeTunnel()->interfaces().size(), 1u);
            return sendFrames(3);
        },
        [&] {
            return !view.localPackets.empty() && view.localPackets.back() == "Local packets: 3";
        },
        [&] { return sendFrames(2); },
        [&] { return view.localPackets.back() == "Local packets: 5"; },
        [&] {
            clock.advance(std::chrono::seconds(1));
            return true;
        },
        [&] {
            if (view.listUpdates == 0)
                return false;
            localRowsSeen = view.local;
            return true;
        },
    });
    RunRequest request;
    request.port = QString::number(freeUdpPort());
    request.interfaceData = selected;
    loop.run(request);

    ASSERT_TRUE(view.finished()) << "stopped at step " << view.stepReached();
    EXPECT_EQ(view.statuses,
              (Strings{"Connecting...", "Remote packets: No activity", "Disconnected."}));
    EXPECT_EQ(localRowsSeen, QStringList{QStringLiteral("00:50:F2:00:00:01")});
    if (c.storedAlready)
        EXPECT_TRUE(settings.storedLastNics.empty());
    else
        EXPECT_EQ(settings.storedLastNics, Strings{selected.toStdString()});
    // Detection keeps "*" as the choice and names the device it settled on.
    EXPECT_EQ(settings.detectedNicValue, c.autoDetect ? QString::fromStdString(device) : QString());
}

INSTANTIATE_TEST_SUITE_P(LastNic, RunLoopCapture,
                         ::testing::Values(LastNicCase{"NamedDevice", false, false},
                                           LastNicCase{"NamedDeviceStored", false, true},
                                           LastNicCase{"AutoDetection", true, false},
                                           LastNicCase{"AutoDetectionStored", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The capture helper of the run dies: nothing captures or injects any more,
// and the run ends the way a device that never opened does.
TEST_F(VethTest, RunEndsWithTheInterfaceErrorWhenTheCaptureHelperDies) {
    FakeClock clock;
    MemorySettings settings;
    ScriptedView view;
    const std::string device = pair_->hostDevice();
    RunLoop loop(view, settings, clock, [](std::vector<CaptureDevice> &) { return true; });
    view.attach(loop);
    // Started early, as the relay does under a service manager, so that the
    // test knows which process to kill.
    std::shared_ptr<CaptureHelperSession> helper = CaptureHelperSession::start({device});
    ASSERT_TRUE(helper->isOpen(device)) << helper->failureOf(device);
    const pid_t helperPid = helper->pid();
    loop.useCaptureHelper(std::move(helper));
    bool killed = false;
    view.play({
        [&] {
            killed = kill(helperPid, SIGKILL) == 0;
            return true;
        },
        // Never reached: the run ends first.
        [&] { return false; },
    });
    RunRequest request;
    request.port = QString::number(freeUdpPort());
    request.interfaceData = QString::fromStdString(device);
    loop.run(request);

    EXPECT_TRUE(killed);
    EXPECT_EQ(view.stepReached(), 1u);
    EXPECT_EQ(view.statuses, (Strings{"Connecting...", "Remote packets: No activity",
                                      "Error: Failed to listen on interface."}));
    EXPECT_FALSE(loop.running());
}

}  // namespace
}  // namespace brindle::test

// The doctor's pure parts: report lines, the permission message test, the
// wireless test and the capture lines built from what a watch found.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor/capture_checks.h"
#include "doctor/check_line.h"
#include "doctor/frame_watch.h"
#include "support/scratch_directory.h"

namespace brindle::doctor {
namespace {

// One formatting case: name becomes the suffix of the test's name, line is the input and want is
// the exact text expected.
struct LineCase {
    const char *name;
    CheckLine line;
    std::string want;
};

class FormatLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(FormatLineTest, KeepsThreeTabSeparatedColumns) {
    EXPECT_EQ(formatCheckLine(GetParam().line), GetParam().want);
}

// The cases show the format: a lowercase verdict, then the name and the found text in
// tab-separated columns, with "; " and the remedy added only when the remedy is non-empty. Tabs,
// newlines, carriage returns and other control bytes inside a field each become one space, so the
// columns stay intact; for example "a\rb\x01c" comes out as "a b c". The literal is split after
// \x01 because a hex escape would otherwise swallow the c.
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatLineTest,
    ::testing::Values(LineCase{"Ok",
                               {Verdict::Ok, "master server name", "x is 1.2.3.4", ""},
                               "ok\tmaster server name\tx is 1.2.3.4"},
                      LineCase{"WarnWithRemedy",
                               {Verdict::Warn, "device eth0", "no frames", "do this"},
                               "warn\tdevice eth0\tno frames; do this"},
                      LineCase{"Fail",
                               {Verdict::Fail, "UDP port 5000", "closed", "forward it"},
                               "fail\tUDP port 5000\tclosed; forward it"},
                      LineCase{"TabInDeviceName",
                               {Verdict::Ok, "device a\tb", "x\ny", ""},
                               "ok\tdevice a b\tx y"},
                      LineCase{"ControlBytesInText",
                               {Verdict::Fail, "n",
                                std::string("a\rb\x01"
                                            "c"),
                                "d\te"},
                               "fail\tn\ta b c; d e"}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return info.param.name; });

// An empty report has not failed and a Warn line does not count as failing; formatReport ends
// every line, the last included, with a newline.
TEST(ReportTest, FailsOnlyWhenALineFails) {
    EXPECT_FALSE(anyFailed({}));
    EXPECT_FALSE(anyFailed({{Verdict::Ok, "a", "", ""}, {Verdict::Warn, "b", "", ""}}));
    EXPECT_TRUE(anyFailed({{Verdict::Ok, "a", "", ""}, {Verdict::Fail, "b", "", ""}}));
    EXPECT_EQ(formatReport({{Verdict::Ok, "a", "x", ""}, {Verdict::Warn, "b", "y", "z"}}),
              "ok\ta\tx\nwarn\tb\ty; z\n");
}

struct PermissionCase {
    const char *message;
    bool permission;
};

class PermissionMessageTest : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionMessageTest, TellsMissingRightsFromOtherFailures) {
    EXPECT_EQ(isPermissionError(GetParam().message), GetParam().permission);
}

// The true cases contain "Operation not permitted" or "Permission denied", whether alone or inside
// a longer capture message; other device errors and the empty string give false.
INSTANTIATE_TEST_SUITE_P(
    Messages, PermissionMessageTest,
    ::testing::Values(
        PermissionCase{"eth0: You don't have permission to perform this capture on that device "
                       "(socket: Operation not permitted)",
                       true},
        PermissionCase{"socket: Operation not permitted", true},
        PermissionCase{"Permission denied", true}, PermissionCase{"That device is not up", false},
        PermissionCase{"No such device exists", false}, PermissionCase{"", false}));

// Against a fake sysfs tree, a device counts as wireless when its directory holds a wireless
// subdirectory or a phy80211 entry; a plain directory, a missing one, a name with ".." and an
// empty name all give false.
TEST(WirelessDeviceTest, KnowsWirelessDevicesByTheirKernelEntries) {
    test::ScratchDirectory sysfs;
    ASSERT_TRUE(sysfs.isValid());
    namespace fs = std::filesystem;
    fs::create_directories(sysfs.file("wlan0/wireless"));
    fs::create_directories(sysfs.file("wlp2s0"));
    // The temporary stream creates an empty file, and the test relies only on that file existing.
    std::ofstream(sysfs.file("wlp2s0/phy80211"));
    fs::create_directories(sysfs.file("eth0"));
    EXPECT_TRUE(isWirelessDevice("wlan0", sysfs.path()));
    EXPECT_TRUE(isWirelessDevice("wlp2s0", sysfs.path()));
    EXPECT_FALSE(isWirelessDevice("eth0", sysfs.path()));
    EXPECT_FALSE(isWirelessDevice("absent", sysfs.path()));
    EXPECT_FALSE(isWirelessDevice("../wlan0", sysfs.path()));
    EXPECT_FALSE(isWirelessDevice("", sysfs.path()));
}

// Devices that cannot be opened (they do not exist) stand in for a watch
// without the right to capture: the lines say which and what to do.
TEST(CaptureLinesTest, DeviceThatIsNotThereFailsWithoutAPermissionRemedy) {
    FrameWatch watch(
        [](std::vector<CaptureDevice> &devices, std::string *) {
            devices = {{"brindle-absent0", "", true, false}};
            return true;
        },
        [](const std::string &) { return false; });
    // The watch runs for 1 ms and captureLines is given the same 1 ms, so the test does not wait
    // on a real capture.
    watch.start(std::chrono::milliseconds(1), std::chrono::steady_clock::now());
    const std::vector<CheckLine> lines = captureLines(watch, std::chrono::milliseconds(1));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].verdict, Verdict::Fail);
    EXPECT_EQ(lines[0].name, "capture permission");
    EXPECT_NE(lines[0].found.find("brindle-absent0"), std::string::npos) << lines[0].found;
    // Opening failed because the device does not exist, so the remedy must not suggest setcap,
    // which would point at rights.
    EXPECT_EQ(lines[0].remedy.find("setcap"), std::string::npos) << lines[0].remedy;
}

TEST(CaptureLinesTest, ListingFailureFailsThePermissionLine) {
    FrameWatch watch(
        [](std::vector<CaptureDevice> &, std::string *error) {
            *error = "no devices here";
            // The lister fails with this message, and it must show up in the permission line's
            // found text.
            return false;
        },
        nullptr);
    watch.start(std::chrono::milliseconds(1), std::chrono::steady_clock::now());
    const std::vector<CheckLine> lines = captureLines(watch, std::chrono::milliseconds(1));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].verdict, Verdict::Fail);
    EXPECT_NE(lines[0].found.find("no devices here"), std::string::npos);
}

TEST(CaptureLinesTest, NoEthernetDeviceAtAllFails) {
    FrameWatch watch(
        [](std::vector<CaptureDevice> &devices, std::string *) {
            devices = {{"any", "", false, false}};
            return true;
        },
        nullptr);
    watch.start(std::chrono::milliseconds(1), std::chrono::steady_clock::now());
    const std::vector<CheckLine> lines = captureLines(watch, std::chrono::milliseconds(1));
    // Two lines are expected: a Warn first, then a failing "devices" line because no usable device
    // was found.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].verdict, Verdict::Warn);
    EXPECT_EQ(lines[1].name, "devices");
    EXPECT_EQ(lines[1].verdict, Verdict::Fail);
}

// Only loopback to try: the capture helper refuses it for not being Ethernet,
// which is no verdict on this user's rights.
TEST(CaptureLinesTest, OnlyLoopbackLeavesPermissionUntestedAndFailsOnTheMissingDevice) {
    FrameWatch watch(
        [](std::vector<CaptureDevice> &devices, std::string *) {
            devices = {{"lo", "", false, true}};
            return true;
        },
        nullptr);
    watch.start(std::chrono::milliseconds(1), std::chrono::steady_clock::now());
    const std::vector<CheckLine> lines = captureLines(watch, std::chrono::milliseconds(1));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].verdict, Verdict::Warn) << lines[0].found;
    // rfind with start position 0 returns 0 only when found begins with the given text, so this is
    // a prefix check.
    EXPECT_EQ(lines[0].found.rfind("not tested: no Ethernet device", 0), 0u) << lines[0].found;
    // With nothing tested there is no remedy to give.
    EXPECT_TRUE(lines[0].remedy.empty()) << lines[0].remedy;
    EXPECT_EQ(lines[1].name, "devices");
    EXPECT_EQ(lines[1].verdict, Verdict::Fail);
}

}  // namespace
}  // namespace brindle::doctor

// The console simulator as a user runs it, on a veth pair in a namespace.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_runner.h"
#include "sim_frame.h"
#include "support/linksim_result.h"
#include "support/netns.h"
#include "support/raw_link.h"
#include "support/veth_test.h"

namespace brindle::linksim {
namespace {

// The lone receiver below waits at most this long for its first frame.
constexpr std::chrono::milliseconds kWaitLimit{5000};

using LinksimOnVeth = test::VethTest;

// Runs the built tool as a user would. The sender is inside the namespace and the receiver is on
// the host end, so every frame crosses the veth pair. At 3000 per second, 300 frames take about
// 100 ms; the 2000 ms linger gives late frames time to arrive.
TEST_F(LinksimOnVeth, SendsFromOneNamespaceAndCountsEveryFrameOnTheOtherSide) {
    std::string output;
    const int status =
        test::runCommand({BRINDLE_LINKSIM_PATH, "--send", pair_->namespaceDevice(), "--send-netns",
                          pair_->namespaceName(), "--receive", pair_->hostDevice(), "--count",
                          "300", "--rate", "3000", "--size", "1200", "--linger-ms", "2000"},
                         &output);
    ASSERT_EQ(status, 0) << output;
    const auto result = test::linksimResult(output);
    EXPECT_EQ(result.at("sent"), "300") << output;
    EXPECT_EQ(result.at("received"), "300") << output;
    EXPECT_EQ(result.at("lost"), "0");
    EXPECT_EQ(result.at("duplicated"), "0");
    EXPECT_EQ(result.at("send_errors"), "0");
    // "-" is what the tool prints for a figure with nothing behind it, as received shows when only
    // sending. Once frames arrive, latencies must be reported.
    EXPECT_NE(result.at("p50_us"), "-");
    EXPECT_NE(result.at("max_us"), "-");
}

// What goes on the wire is what a console sends: whole frames with the
// given source, numbered from zero, all of the given size.
TEST_F(LinksimOnVeth, PutsNumberedFramesOfTheGivenSourceOnTheWire) {
    std::string output;
    // Size 66 is the smallest the options accept, since 65 is refused.
    ASSERT_EQ(test::runCommand(
                  {BRINDLE_LINKSIM_PATH, "--send", pair_->hostDevice(), "--count", "20", "--rate",
                   "0", "--size", "66", "--source-mac", "00:50:F2:AA:BB:CC", "--run-id", "4242"},
                  &output),
              0)
        << output;
    // Without --receive there is nothing to count, so received is "-".
    EXPECT_EQ(test::linksimResult(output).at("received"), "-");

    // Collects until 300 ms pass with no frame. The limit of 100 is above 20, so extra frames
    // would fail the size check rather than be cut off.
    const auto frames = console_->receiveUntilQuiet(std::chrono::milliseconds(300), 100);
    ASSERT_EQ(frames.size(), 20u);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), 66u);
        const std::optional<SimFrame> frame = parseSimFrame(frames[i].data(), frames[i].size());
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->sequence, i);
        EXPECT_EQ(frame->count, 20u);
        EXPECT_EQ(frame->runId, 4242u);
        EXPECT_EQ(frame->source, (HardwareAddress{0x00, 0x50, 0xF2, 0xAA, 0xBB, 0xCC}));
    }
}

// A receiver alone locks onto the first run it sees, stops once that run is
// complete or quiet, and reports a duplicate without counting it twice.
TEST_F(LinksimOnVeth, ReceiverAloneReportsLossAndDuplicates) {
    LinksimOptions options;
    options.receiveInterface = pair_->hostDevice();
    options.linger = std::chrono::milliseconds(300);
    options.firstFrameTimeout = kWaitLimit;
    std::promise<bool> opened;
    ReceiveReport report;
    // The callback reports whether receiving opened. The main thread waits on that promise before
    // sending, so no frame goes out before the receiver listens.
    std::thread receiver(
        [&] { report = receiveFrames(options, nullptr, [&](bool ok) { opened.set_value(ok); }); });
    const bool receiving = opened.get_future().get();

    struct Sent {
        uint32_t runId;
        uint32_t sequence;
    };
    // Run 9 arrives first and is locked onto, so the run-8 frame counts only as otherFrames. The
    // second 9/1 is a duplicate. Of the five frames of run 9, sequences 0, 1 and 3 arrive, so 2
    // are lost: sequence 2 (sent under run 8) and sequence 4.
    for (const Sent sent : {Sent{9, 0}, Sent{9, 1}, Sent{8, 2}, Sent{9, 1}, Sent{9, 3}}) {
        SimFrame fields;
        fields.runId = sent.runId;
        fields.sequence = sent.sequence;
        fields.count = 5;
        std::vector<uint8_t> frame(100);
        ASSERT_TRUE(buildSimFrame(fields, frame.data(), frame.size(), frame.size()));
        EXPECT_TRUE(console_->send(frame));
    }
    // Run 9 never completes, so the receiver returns after 300 ms of quiet.
    receiver.join();
    ASSERT_TRUE(receiving) << report.error;
    EXPECT_EQ(report.stats.expected(), 5u);
    EXPECT_EQ(report.stats.received(), 3u);
    EXPECT_EQ(report.stats.lost(), 2u);
    EXPECT_EQ(report.stats.duplicated(), 1u);
    EXPECT_EQ(report.otherFrames, 1u);
}

// A device that does not exist gives exit status 1, and the output names it.
TEST_F(LinksimOnVeth, MissingDeviceIsAnError) {
    std::string output;
    EXPECT_EQ(test::runCommand({BRINDLE_LINKSIM_PATH, "--send", "brindle-none0"}, &output), 1);
    EXPECT_NE(output.find("brindle-none0"), std::string::npos) << output;
}

}  // namespace
}  // namespace brindle::linksim

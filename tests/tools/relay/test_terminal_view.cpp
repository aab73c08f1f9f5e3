// What a run shows on the terminal: status lines once per change, totals at
// most once a second and never lost at the end, list rows when verbose, the
// channel warning on standard error, the stop check, and the idle waits that
// a stop signal or the stop time cut short.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <unistd.h>

#include "app/core/run_loop.h"
#include "app/core/run_settings.h"
#include "app/core/status_texts.h"
#include "common/net/socket_address.h"
#include "relay_commands.h"
#include "stop_signals.h"
#include "support/fake_clock.h"
#include "support/test_frames.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "terminal_view.h"
#include "tunnel/capture_interface.h"
#include "tunnel/control_codes.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_socket.h"

namespace brindle::relay {
namespace {

using std::chrono::milliseconds;

// Closes each temporary stream when its File owner is destroyed, so the fixture's two files are
// released after every test.
struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Flushes pending writes first so nothing still buffered is missed, then rewinds and reads
// 256-byte chunks until fread returns 0. The result is everything written so far, whatever the
// stream position was.
std::string contents(std::FILE *file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char chunk[256];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    return text;
}

// Each view writes to two temporary files and takes its time from a fake clock. Tests can then
// compare exact output text and move time forward by hand.
class TerminalViewTest : public ::testing::Test {
protected:
    // Each call replaces the previous view but keeps the same two files. Text from an earlier view
    // stays in out(): the verbose test checks that view(false) wrote nothing before comparing what
    // view(true) adds.
    TerminalView &view(bool verbose = false) {
        view_ = std::make_unique<TerminalView>(out_.get(), err_.get(), clock_, verbose);
        return *view_;
    }
    std::string out() { return contents(out_.get()); }
    std::string err() { return contents(err_.get()); }

    File out_{std::tmpfile()};
    File err_{std::tmpfile()};
    test::FakeClock clock_;
    std::unique_ptr<TerminalView> view_;
};

StatusEvent event(RunStatus status) {
    return StatusEvent{status};
}

// The repeated Connecting prints once, and clearLocalTotal drops nothing already pending. With no
// processEvents call, both pending totals still appear before the Disconnected line, local before
// remote.
TEST_F(TerminalViewTest, PrintsEachStatusOnceWhenItChanges) {
    TerminalView &v = view();
    v.showStatus(event(RunStatus::Connecting));
    v.showStatus(event(RunStatus::Connecting));
    v.showLocalTotal(std::nullopt);
    v.showRemoteTotal(std::nullopt);
    v.clearLocalTotal();
    v.showStatus(event(RunStatus::Disconnected));
    EXPECT_EQ(out(),
              "Connecting...\nLocal packets: No activity\nRemote packets: No activity\n"
              "Disconnected.\n");
    EXPECT_EQ(err(), "");
}

// Trace: the first totals print at once. At 500 ms and at 990 ms less than a second has passed
// since then, so nothing is printed. After one more kStopCheckInterval only the latest remote
// value, 3, is printed and 2 is never shown.
TEST_F(TerminalViewTest, PrintsTotalsAtMostOnceASecond) {
    TerminalView &v = view();
    v.showRemoteTotal(std::nullopt);
    v.showRemoteTotal(1);
    v.showLocalTotal(1);
    v.processEvents();  // the first totals go out at once
    v.showRemoteTotal(2);
    clock_.advance(milliseconds(500));
    v.processEvents();
    v.showRemoteTotal(3);
    clock_.advance(milliseconds(490));
    v.processEvents();
    EXPECT_EQ(out(), "Remote packets: No activity\nLocal packets: 1\nRemote packets: 1\n");

    clock_.advance(kStopCheckInterval);
    v.processEvents();
    EXPECT_EQ(out(),
              "Remote packets: No activity\nLocal packets: 1\nRemote packets: 1\n"
              "Remote packets: 3\n");
    // Nothing changed since: nothing more, however long it stays so.
    clock_.advance(milliseconds(5000));
    v.processEvents();
    EXPECT_EQ(out(),
              "Remote packets: No activity\nLocal packets: 1\nRemote packets: 1\n"
              "Remote packets: 3\n");
}

// Remote 7 and local 4 are still pending because less than a second has passed since remote 1. The
// Disconnected status flushes them first, local before remote, and clearLists and clearLocalTotal
// do not discard them.
TEST_F(TerminalViewTest, FinalStatusComesAfterTheLastTotals) {
    TerminalView &v = view();
    v.showRemoteTotal(1);
    v.processEvents();
    v.showRemoteTotal(7);
    v.showLocalTotal(4);
    v.clearLists();
    v.clearLocalTotal();
    v.showStatus(event(RunStatus::Disconnected));
    EXPECT_EQ(out(), "Remote packets: 1\nLocal packets: 4\nRemote packets: 7\nDisconnected.\n");
}

// Only Disconnected and Cancelled map to kExitOk. Each listed outcome must map to kExitFailure,
// and the int value streamed on failure names the case that broke.
TEST(RelayExitStatus, OnlyStopAndHostEndingCountAsNormalEnds) {
    EXPECT_EQ(exitStatusFor(RunOutcome::Disconnected), kExitOk);
    EXPECT_EQ(exitStatusFor(RunOutcome::Cancelled), kExitOk);
    for (const RunOutcome failure :
         {RunOutcome::FieldsRefused, RunOutcome::StartFailed, RunOutcome::ListingFailed,
          RunOutcome::TimedOut, RunOutcome::Refused, RunOutcome::CaptureLost,
          RunOutcome::SecureFailed})
        EXPECT_EQ(exitStatusFor(failure), kExitFailure) << static_cast<int>(failure);
}

// The listing failure text goes to standard error only, and standard output stays empty.
TEST_F(TerminalViewTest, ListingFailureGoesToStandardError) {
    view().handleListingFailure();
    EXPECT_NE(err().find("No interfaces found!"), std::string::npos);
    EXPECT_EQ(out(), "");
}

TEST_F(TerminalViewTest, ChannelTakenWarningGoesToStandardError) {
    view().showChannelTaken(QStringLiteral("#lan"));
    EXPECT_EQ(err(),
              "Channel taken: Someone else is already using channel #lan. You will not "
              "be able to host using it.\n");
    EXPECT_EQ(out(), "");
}

// A real host on an ephemeral loopback port gets one hello datagram. A single receive call turns
// the sender into the one peer. The expected row is built from the client's own port, since it
// differs on each run.
TEST_F(TerminalViewTest, VerboseRowsAreTheWindowListRowsWithWhetherThePeerIsSecured) {
    Tunnel tunnel;
    SocketAddress any;
    ASSERT_TRUE(resolveAddress("127.0.0.1", 0, AddressFamilyWanted::IPv4, any));
    ASSERT_EQ(tunnel.startHosting(any), TunnelResult::Ok);
    test::UdpTestSocket client("127.0.0.1");
    ASSERT_TRUE(client.sendTo(std::vector<uint8_t>(kHelloCode.begin(), kHelloCode.end()),
                              "127.0.0.1", tunnel.localPort()));
    // Waiting until the socket is readable first means the one receive call finds the hello
    // datagram.
    ASSERT_TRUE(test::waitReadable(tunnel.socketDescriptor()));
    tunnel.receive(0);
    ASSERT_EQ(tunnel.peers().size(), 1u);

    view(false).showLists(tunnel);
    EXPECT_EQ(out(), "");
    view(true).showLists(tunnel);
    EXPECT_EQ(out(), "Local consoles: 0\nPeers: 1\n  127.0.0.1:" + std::to_string(client.port()) +
                         " (- ms) (0)  No ping answered yet  Open\n");
}

TEST_F(TerminalViewTest, VerboseRowsShowWhatTheEmulatorEndpointDroppedByReason) {
    test::UdpTestSocket emulator("127.0.0.1");
    test::UdpTestSocket stranger("127.0.0.1");
    // The temporary socket closes at the end of this statement, leaving its port number for the
    // endpoint to bind.
    const uint16_t port = test::UdpTestSocket("127.0.0.1").port();
    const std::string text =
        "udp:" + std::to_string(port) + ",peer=127.0.0.1:" + std::to_string(emulator.port());
    // Only datagrams from the emulator's address and port count as coming from the emulator. The
    // test expects one drop under each of the first four reasons: the empty datagram, the
    // 1519-byte jumbo frame, the text that is no frame, and the frame from the stranger's other
    // port.
    CaptureInterface endpoint(text.c_str());
    ASSERT_TRUE(endpoint.open()) << endpoint.errorText();
    Tunnel tunnel;
    ASSERT_TRUE(tunnel.addInterface(std::move(endpoint)));

    test::FrameSpec console;
    console.size = 100;
    test::FrameSpec jumbo = console;
    jumbo.size = 1519;
    const std::vector<std::vector<uint8_t>> fromEmulator = {
        {}, test::makeFrame(jumbo), test::bytesOf("not a frame")};
    for (const std::vector<uint8_t> &datagram : fromEmulator)
        ASSERT_TRUE(emulator.sendTo(datagram, "127.0.0.1", port));
    ASSERT_TRUE(stranger.sendTo(test::makeFrame(console), "127.0.0.1", port));
    ASSERT_TRUE(test::waitReadable(tunnel.interfaces()[0].selectableFd()));
    // Every datagram is read once the sends are queued on loopback.
    EXPECT_EQ(tunnel.captureAndForward(15, true), 0);

    view(true).showLists(tunnel);
    EXPECT_NE(out().find("\nEndpoint dropped: oversized 1, empty 1, not system link 1, "
                         "not learnable 1, table full 0, too large to send 0, "
                         "flood bounded 0, refused to send 0\n"),
              std::string::npos)
        << out();
}

// A peer's nickname is the first text a stranger gets onto the operator's
// terminal: its control characters arrive replaced.
TEST_F(TerminalViewTest, VerboseRowsShowNoControlCharacterOfAPeersNickname) {
    // A host on loopback with one joined peer, whose nickname message is the nick tag followed by
    // raw control bytes.
    std::unique_ptr<Tunnel> host = test::startLoopbackHost();
    test::UdpTestSocket peer("127.0.0.1");
    ASSERT_TRUE(test::joinHost(*host, peer));
    std::vector<uint8_t> nick = test::codeBytes(kNickTag);
    // The literal is split after \x9b so the hex escape cannot swallow the following "31".
    for (const char c : std::string("\x1b]2;x\x07\x9b"
                                    "31m\r\n"))
        nick.push_back(static_cast<uint8_t>(c));
    ASSERT_TRUE(test::sendToTunnel(peer, *host, nick));
    EXPECT_EQ(test::deliver(*host), 0);
    // The nickname must be non-empty, or the checks below would pass on empty output.
    ASSERT_NE(host->peers()[0].nickname()[0], '\0');
    view(true).showLists(*host);
    const std::string shown = out();
    // The escape byte shows up as U+FFFD (UTF-8 EF BF BD) in front of "]2;x". ESC, BEL and CR
    // never reach the output, and the C1 byte 0x9B is not passed through re-encoded as C2 9B.
    EXPECT_NE(shown.find("~\xef\xbf\xbd]2;x"), std::string::npos) << shown;
    for (const char control : {'\x1b', '\x07', '\r'})
        EXPECT_EQ(shown.find(control), std::string::npos) << static_cast<int>(control);
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
}

// A user whose game uses another port sees which ports were refused.
TEST_F(TerminalViewTest, VerboseRowsShowRefusedFramesByReasonAndPort) {
    // The ARP frame (Ethernet type 0x0806) counts under "not IPv4". The two frames to port 3075
    // count under "port", with a per-port breakdown. No frame is delivered to a console.
    std::unique_ptr<Tunnel> host = test::startLoopbackHost();
    test::UdpTestSocket peer("127.0.0.1");
    ASSERT_TRUE(test::joinHost(*host, peer));
    test::FrameSpec arp;
    arp.etherType = 0x0806;
    test::FrameSpec otherPort;
    otherPort.destinationPort = 3075;
    for (const test::FrameSpec &spec : {arp, otherPort, otherPort}) {
        ASSERT_TRUE(test::sendToTunnel(peer, *host, test::makeFrame(spec)));
        EXPECT_EQ(test::deliver(*host), 0);
    }
    view(true).showLists(*host);
    EXPECT_NE(out().find("\nRefused frames from peers: not IPv4 1, port 2 (3075: 2)\n"),
              std::string::npos)
        << out();
}

// The first processEvents asks the callback. A second call at the same fake time does not. After
// kStopCheckInterval it asks again, and a true answer sets the loop's stop request.
TEST_F(TerminalViewTest, AsksForAStopAtMostEveryStopCheckInterval) {
    TerminalView &v = view();
    RunSettings settings;
    RunLoop loop(v, settings, clock_, [](std::vector<CaptureDevice> &) { return true; });
    loop.setMaxIdleWait(kMaxIdleWaitOtherClock);
    int asked = 0;
    bool answer = false;
    v.attach(loop, [&] {
        ++asked;
        return answer;
    });
    v.processEvents();
    v.processEvents();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(loop.stopRequested());

    answer = true;
    clock_.advance(kStopCheckInterval);
    v.processEvents();
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(loop.stopRequested());
}

// StopSignals holds the signals back and makes them readable on its descriptor. The view watches
// that descriptor with no stop time, so only a signal can end the wait early.
TEST_F(TerminalViewTest, StopSignalEndsAnIdleWaitAndIsSeenAtOnce) {
    cli::StopSignals signals;
    ASSERT_TRUE(signals.isActive());
    TerminalView &v = view();
    RunSettings settings;
    RunLoop loop(v, settings, clock_, [](std::vector<CaptureDevice> &) { return true; });
    loop.setMaxIdleWait(kMaxIdleWaitOtherClock);
    v.attach(loop, [&] { return signals.stopRequested(); });
    v.wakeForStop(signals.descriptor(), std::nullopt);
    v.processEvents();
    ASSERT_FALSE(loop.stopRequested());

    // Sent to the process, as kill and systemd do; the thread inherits the
    // blocked mask, so the signal waits on the descriptor.
    std::thread killer([] {
        std::this_thread::sleep_for(milliseconds(100));
        ::kill(::getpid(), SIGTERM);
    });
    const auto start = std::chrono::steady_clock::now();
    // The empty descriptor list leaves the stop descriptor as the only thing that can end the
    // five-second wait in under a second.
    v.waitForWork({}, std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - start;
    killer.join();
    EXPECT_LT(took, std::chrono::seconds(1));
    // Within the stop check interval of the last check, yet asked again.
    v.processEvents();
    EXPECT_TRUE(loop.stopRequested());
}

// The descriptor -1 means none is watched, and the stop time is 100 ms ahead on the fake clock.
// The quiet socket never becomes readable, so the real wait must last at least about those 100 ms
// and end well before 5 s.
TEST_F(TerminalViewTest, StopTimeBoundsAnIdleWait) {
    TerminalView &v = view();
    v.wakeForStop(-1, clock_.now() + milliseconds(100));
    const UdpSocket quiet = UdpSocket::create(AF_INET);
    const auto start = std::chrono::steady_clock::now();
    v.waitForWork({quiet.descriptor()}, std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(99));
    EXPECT_LT(took, std::chrono::seconds(1));
    // Past the stop time no wait is left.
    clock_.advance(std::chrono::seconds(1));
    const auto late = std::chrono::steady_clock::now();
    v.waitForWork({quiet.descriptor()}, std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - late, std::chrono::seconds(1));
}

}  // namespace
}  // namespace brindle::relay

// Whole runs of the shared run loop over loopback, with real Tunnels on both
// sides and a clock that moves only when the script says so.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/run_loop.h"
#include "run_loop_harness.h"
#include "support/fake_clock.h"
#include "support/test_frames.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/control_codes.h"
#include "tunnel/secure_wire.h"
#include "tunnel/tunnel.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// Device lister for the fixture. It empties the list and reports success, so these runs do not
// depend on the machine's capture devices.
bool noDevices(std::vector<CaptureDevice> &devices) {
    devices.clear();
    return true;
}

// A RunLoop driven by a ScriptedView, in-memory settings and a FakeClock. The run's time moves
// only when a step advances clock_, and a step that returns false is tried again on a later pass
// (the timeout test counts its repeats).
class RunLoopTest : public ::testing::Test {
protected:
    // The loop takes view_, settings_ and clock_ by reference. They are declared before loop_, so
    // they are built before it and destroyed after it.
    RunLoopTest() : loop_(view_, settings_, clock_, noDevices) {
        view_.attach(loop_);
        loop_.setMaxIdleWait(kMaxIdleWaitOtherClock);
        // Points the master's UDP port at master_, so the announcements and joins the loop sends
        // can be drained by masterTexts.
        settings_.masterUdpPortValue = QString::number(master_.port());
    }

    // Hosting asks for kAutoDetectInterface, while connect requests leave the interface data
    // empty.
    RunRequest hostRequest(uint16_t port) const {
        RunRequest request;
        request.connect = false;
        request.port = QString::number(port);
        request.interfaceData = QString::fromLatin1(kAutoDetectInterface);
        return request;
    }

    RunRequest connectRequest(const char *address, uint16_t port) const {
        RunRequest request;
        request.connect = true;
        request.address = QString::fromLatin1(address);
        request.port = QString::number(port);
        request.interfaceData = QString();
        return request;
    }

    // The datagrams the master test socket got, as texts.
    Strings masterTexts() const {
        Strings texts;
        for (const auto &datagram : master_.drain())
            texts.push_back(textOf(datagram.bytes));
        return texts;
    }

    // Dereferences without a check, so it may only be called from view steps while a run has a
    // tunnel.
    const Tunnel &hostTunnel() const { return *loop_.activeTunnel(); }

    FakeClock clock_;
    UdpTestSocket master_{"127.0.0.1"};
    MemorySettings settings_;
    ScriptedView view_;
    RunLoop loop_;
};

TEST_F(RunLoopTest, HostRunServesAClientKicksItAndStops) {
    const uint16_t port = freeUdpPort();
    settings_.channelValue = QStringLiteral("#den");
    settings_.codeValue = QStringLiteral("c0de");
    settings_.nicknameValue = QStringLiteral("hoster");
    std::unique_ptr<Tunnel> client;
    std::unique_ptr<Tunnel> rejoined;
    UdpTestSocket console("127.0.0.1");
    int ticks = 0;

    // joinStep brings the client in first. The later steps read hostTunnel().peers().at(0), which
    // throws if the join has not happened.
    view_.play({
        joinStep(client, port, clock_),
        // One second: the host pings and announces; the client answers 20 ms
        // later on the run's clock.
        [&] {
            clock_.advance(seconds(1));
            return true;
        },
        [&] { return hostTunnel().peers().at(0).pingTime().has_value(); },
        [&] {
            // The host's ping must reach the client before the clock moves 20 ms. That gap is the
            // latency the host measures, checked as 20 in the next step.
            if (!waitReadable(client->socketDescriptor(), milliseconds(1000)))
                return false;
            clock_.advance(milliseconds(20));
            client->receive(0);
            client->sendNick("guest");
            // A frame from a separate socket to the host's port counts as one console behind the
            // peer and one remote packet.
            return console.sendTo(makeFrame(FrameSpec{}), "127.0.0.1", port);
        },
        [&] {
            const Peer &peer = hostTunnel().peers().at(0);
            return peer.latencyMs() == 20 && std::string(peer.nickname()) == "guest" &&
                   peer.consoles().size() == 1;
        },
        // Four more seconds make five: the host's nickname goes out.
        [&] {
            // Four further one-second steps plus the earlier second make five whole seconds since
            // the run began.
            clock_.advance(seconds(1));
            return ++ticks == 4;
        },
        [&] {
            client->receive(0);
            return std::string(client->peers().at(0).nickname()) == "hoster";
        },
        [&] {
            EXPECT_EQ(view_.remote.size(), 2u);
            // Kicking index 0 twice still leaves a single kick-list entry, as the count of 1 after
            // the run shows.
            loop_.kickPeer(0);
            loop_.kickPeer(0);
            return true;
        },
        [&] { return hostTunnel().peers().empty(); },
        // The same machine from another port is welcomed by the receive and
        // removed again by the next pass.
        joinStep(rejoined, port, clock_),
        [&] { return hostTunnel().peers().empty(); },
    });
    // Every step runs inside run. When it returns, the run has ended and the tunnel is gone.
    loop_.run(hostRequest(port));

    ASSERT_TRUE(view_.finished()) << "stopped at step " << view_.stepReached();
    // No "Remote packets" line is added for the rejoin: the kicked machine's datagram is not
    // counted.
    EXPECT_EQ(view_.statuses, (Strings{"Connecting...", "Remote packets: No activity",
                                       "Remote packets: 1", "Disconnected."}));
    EXPECT_EQ(view_.localPackets, (Strings{"Local packets: No activity", ""}));
    EXPECT_EQ(loop_.kickList().size(), 1u);
    // One lease check, for the channel #den set above.
    EXPECT_EQ(settings_.leaseChecks, 1);
    EXPECT_TRUE(view_.remote.empty());
    EXPECT_EQ(view_.listClears, 1);
    EXPECT_EQ(loop_.activeTunnel(), nullptr);
    EXPECT_FALSE(loop_.running());
    EXPECT_FALSE(loop_.stopRequested());
    // The kicked client was told nothing: it still thinks it is connected.
    EXPECT_TRUE(client->isActive());

    const Strings announcements = masterTexts();
    ASSERT_FALSE(announcements.empty());
    // The first announcement carries the channel and code from settings.
    EXPECT_EQ(announcements.front(), "host #den c0de -public 1 -players 2");
}

// Lists are refreshed once per whole second of the run's clock, not per datagram. Two consoles
// arrive, yet listUpdates stays 0 until a second passes.
TEST_F(RunLoopTest, ListsShowPeersAndConsolesAfterTheFirstSecond) {
    const uint16_t port = freeUdpPort();
    std::unique_ptr<Tunnel> client;
    UdpTestSocket console("127.0.0.1");
    FrameSpec second;
    // Differs from the default frame only in its source MAC, so the host counts two consoles on
    // one peer.
    second.source = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x02};
    view_.play({
        joinStep(client, port, clock_),
        [&] {
            return console.sendTo(makeFrame(FrameSpec{}), "127.0.0.1", port) &&
                   console.sendTo(makeFrame(second), "127.0.0.1", port);
        },
        [&] { return hostTunnel().peers().at(0).consoles().size() == 2; },
        // Nothing is listed before the first whole second.
        [&] {
            EXPECT_EQ(view_.listUpdates, 0);
            clock_.advance(seconds(1));
            return true;
        },
        [&] { return view_.listUpdates == 1; },
    });
    loop_.run(hostRequest(port));

    ASSERT_TRUE(view_.finished()) << "stopped at step " << view_.stepReached();
    EXPECT_EQ(view_.statuses.at(2), "Remote packets: 2");
    EXPECT_TRUE(view_.remote.empty()) << "the run's end empties the lists";
}

TEST_F(RunLoopTest, ConnectRunJoinsAHostShowsItAndSaysDoneOnStop) {
    auto host = startLoopbackHost(&clock_);
    // 17 characters. The host still shows an empty nickname for this client at the end, so a
    // nickname this long is not sent.
    settings_.nicknameValue = QStringLiteral("abcdefghijklmnopq");  // 17: never sent
    std::vector<RemoteRow> first;
    std::vector<RemoteRow> named;
    int ticks = 0;
    view_.play({
        // A second passes while waiting: the lists come with the first pass
        // of the main loop.
        [&] {
            clock_.advance(seconds(1));
            return true;
        },
        [&] {
            host->receive(0);
            return loop_.activeTunnel()->isActive();
        },
        [&] {
            if (view_.listUpdates == 0)
                return false;
            first = view_.remote;
            host->sendNick("boss");
            clock_.advance(seconds(1));
            return true;
        },
        [&] {
            if (view_.listUpdates < 2)
                return false;
            named = view_.remote;
            return true;
        },
        [&] {
            clock_.advance(seconds(1));
            host->receive(0);
            return ++ticks == 5;
        },
        [&] {
            host->receive(0);
            EXPECT_STREQ(host->peers().at(0).nickname(), "");
            return true;
        },
    });
    loop_.run(connectRequest("127.0.0.1", host->localPort()));

    ASSERT_TRUE(view_.finished()) << "stopped at step " << view_.stepReached();
    EXPECT_EQ(view_.statuses,
              (Strings{"Connecting...", "Remote packets: No activity", "Disconnected."}));
    // The host answered the ping that followed its welcome with a "cool" at
    // once, before the clock moved: measured from the first rows on.
    ASSERT_EQ(first.size(), 1u);
    // The first row shows the host's address because no nickname has come yet. "<1 ms" because the
    // reply came before the clock moved.
    EXPECT_EQ(first[0].text.toStdString(),
              "127.0.0.1:" + std::to_string(host->localPort()) + " (<1 ms) (0)");
    ASSERT_EQ(named.size(), 1u);
    // After sendNick the same row is named, and as index 0 of a connect run it gets '@'.
    EXPECT_EQ(named[0].text.toStdString(), "@boss (<1 ms) (0)");
    EXPECT_EQ(named[0].peerIndex, 0u);
    EXPECT_EQ(named[0].colour, pingColour(0));
    // "done" on the way out: the host forgets its client at once.
    ASSERT_TRUE(waitReadable(host->socketDescriptor()));
    host->receive(0);
    EXPECT_TRUE(host->peers().empty());
}

// Each pass is a second later. The run gives up at the thirtieth, so the step, which would only
// finish at 100, has run 30 times.
TEST_F(RunLoopTest, SilentHostTimesOutAtTheThirtiethSecond) {
    UdpTestSocket silent("127.0.0.1");
    int advances = 0;
    // Every pass is a second later than the one before.
    view_.play({[&] {
        clock_.advance(seconds(1));
        return ++advances == 100;
    }});
    loop_.run(connectRequest("127.0.0.1", silent.port()));

    EXPECT_EQ(view_.statuses, (Strings{"Connecting...", "Timed out!"}));
    EXPECT_EQ(advances, 30);
    EXPECT_TRUE(view_.localPackets.empty());
    EXPECT_FALSE(loop_.running());
    EXPECT_EQ(loop_.activeTunnel(), nullptr);
    // One hello when connecting, then one after each of 29 announcements.
    int hellos = 0;
    for (const auto &datagram : silent.drain())
        hellos += datagram.bytes == codeBytes(kHelloCode) ? 1 : 0;
    // One hello on connecting plus one after each of 29 master joins. The joins go to master_ and
    // name the address asked for.
    EXPECT_EQ(hellos, 30);
    const Strings joins = masterTexts();
    EXPECT_EQ(joins, Strings(29, "join 127.0.0.1"));
}

TEST_F(RunLoopTest, StopWhileWaitingCancels) {
    UdpTestSocket silent("127.0.0.1");
    // The script ends before any welcome arrives, so the run stops while still waiting and says
    // "Cancelled!" rather than "Disconnected.".
    view_.play({[&] { return true; }});
    loop_.run(connectRequest("127.0.0.1", silent.port()));
    EXPECT_EQ(view_.statuses, (Strings{"Connecting...", "Cancelled!"}));
    EXPECT_EQ(view_.localPackets, (Strings{""}));
    EXPECT_FALSE(loop_.stopRequested());
    // Never welcomed, so nothing but the hellos went out: the plain one and
    // the secured one that asks a secured host for its challenge.
    const auto received = silent.drain();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, codeBytes(kHelloCode));
    EXPECT_EQ(secure::securedType(received[1].bytes.data(), received[1].bytes.size()),
              secure::MessageType::Hello);
}

TEST_F(RunLoopTest, ChannelTakenHostsWithoutAnnouncing) {
    const uint16_t port = freeUdpPort();
    settings_.channelValue = QStringLiteral("#den");
    // The lease comes back Taken. The run still hosts and shows the channel as taken, but sends
    // nothing to the master.
    settings_.leaseResult = MasterResult::Taken;
    view_.play({[&] {
                    clock_.advance(seconds(1));
                    return true;
                },
                [&] { return view_.listUpdates > 0; }});
    loop_.run(hostRequest(port));
    EXPECT_EQ(view_.channelsTaken, (Strings{"#den"}));
    EXPECT_EQ(view_.statuses.back(), "Disconnected.");
    EXPECT_TRUE(masterTexts().empty());
}

TEST_F(RunLoopTest, ChannelAddressIsLowerCasedAndShown) {
    // With no master host the channel look-up fails. The address shown has already been
    // lower-cased, and the connect mode is kept.
    settings_.masterHostValue = QString();  // no master: the look-up cannot start
    RunRequest request = connectRequest("#BigLAN", 5000);
    loop_.run(request);
    EXPECT_EQ(view_.addressTexts, (Strings{"#biglan"}));
    EXPECT_EQ(view_.statuses, (Strings{"Error: Failed to contact the master server."}));
    EXPECT_TRUE(loop_.connectMode());
}

struct FailureCase {
    const char *name;
    bool connect;
    const char *address;
    const char *port;  // null: a port that is taken
    const char *interfaceData;
    // Statuses of the second run only; those of the first run are cleared before it.
    Strings statuses;
    bool connectModeAfter;
};

class RunFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunFailures, EndWithTheirTextAndNoTunnel) {
    const FailureCase &c = GetParam();
    FakeClock clock;
    MemorySettings settings;
    ScriptedView view;
    int listings = 0;
    // Counts each listing and fails it. Each failure must reach the view once, and a run that
    // fails earlier must never list.
    RunLoop loop(view, settings, clock, [&](std::vector<CaptureDevice> &) {
        ++listings;
        return false;
    });
    loop.setMaxIdleWait(kMaxIdleWaitOtherClock);
    view.attach(loop);
    // The last run was a connect run: refused host runs must keep that.
    loop.run(RunRequest{true, QStringLiteral("#x"), QStringLiteral("0"), QString()});
    view.statuses.clear();

    // Bound to "::", so its port is in use when the PortTaken case tries to bind it.
    UdpTestSocket taken("::");
    RunRequest request;
    request.connect = c.connect;
    request.address = QString::fromLatin1(c.address);
    request.port = c.port != nullptr ? QString::fromLatin1(c.port) : QString::number(taken.port());
    request.interfaceData = QString::fromLatin1(c.interfaceData);
    loop.run(request);

    EXPECT_EQ(view.statuses, c.statuses);
    EXPECT_EQ(loop.connectMode(), c.connectModeAfter);
    EXPECT_EQ(loop.activeTunnel(), nullptr);
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(view.listingFailures, listings);
}

// Connect mode after each case: the refused channel host run keeps true, and host runs that fail
// later (bad port, unresolvable, bind) have taken host mode. ListingFails shows no status of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Starts, RunFailures,
    ::testing::Values(FailureCase{"HostWithChannelName",
                                  false,
                                  "#mine",
                                  "",
                                  "*",
                                  {"Use Edit->Settings... to set channels."},
                                  true},
                      FailureCase{"InvalidPort", false, "", "70000", "*", {"Invalid port."}, false},
                      FailureCase{"NoAddress", true, "", "", "*", {"No IP was specified."}, true},
                      FailureCase{"Unresolvable",
                                  true,
                                  "no such host",
                                  "",
                                  "*",
                                  {"Error: Could not resolve hostname."},
                                  true},
                      FailureCase{"HostOnUnresolvable",
                                  false,
                                  "no such host",
                                  "",
                                  "*",
                                  {"Error: Could not resolve hostname."},
                                  false},
                      FailureCase{
                          "PortTaken", false, "", nullptr, "*", {"Error: Failed bind()."}, false},
                      FailureCase{"NamedDeviceMissing",
                                  true,
                                  "127.0.0.1",
                                  "9",
                                  "brindle-none0",
                                  {"Error: Failed to listen on interface."},
                                  true},
                      FailureCase{"ListingFails", true, "127.0.0.1", "9", "*", {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindle::test

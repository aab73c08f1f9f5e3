// Runs in the window: Host and Connect with a client or host Tunnel of the
// test on loopback, driven by steps that run inside the run's own event
// processing. The run's clock is the test's, so seconds pass on demand.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>

#include "app/mainwindow.h"
#include "dialogs/passwordprompt.h"
#include "dialogs/serverlist.h"
#include "fake_devices.h"
#include "gui_script.h"
#include "modal_watcher.h"
#include "settings/settings.h"
#include "support/fake_clock.h"
#include "support/temp_working_dir.h"
#include "support/test_frames.h"
#include "support/udp_test_socket.h"
#include "tunnel/control_codes.h"
#include "tunnel/password_key.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using brindle::Tunnel;
using brindle::TunnelResult;
using support::GuiScript;

namespace {

// True only for a datagram equal to the hello code byte for byte; one with extra bytes does not
// count.
bool isHello(const std::vector<uint8_t> &bytes) {
    return bytes == std::vector<uint8_t>(brindle::kHelloCode.begin(), brindle::kHelloCode.end());
}

// Binds a probe socket to port 0 on the IPv6 wildcard and returns the port the system chose; the
// probe closes on return, leaving the port free for the window's host.
uint16_t freeUdpPort() {
    brindle::test::UdpTestSocket probe("::", 0);
    return probe.port();
}

}  // namespace

// Each slot is a Qt Test function; init() and cleanup() give every function a new working
// directory, settings file and window, all sharing this object's fake clock.
class MainWindowRunTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void hostRunListsKicksAndStops();
    void refusedFramesShowInTheStatusToolTip();
    void framesInManyPassesRewriteTheTotalAtMostOncePerRefreshAndEndOnTheLast();
    void closingTheWindowEndsTheRun();
    void connectRunToASilentHostTimesOut();
    void connectRunShowsItsHost();
    void fieldChecks_data();
    void fieldChecks();
    void triggerWordSwapsNamesOnce();
    void returnInTheAddressFieldConnects();
    void channelPickedFromTheListConnects();
    void securedHostIsAskedForOnceAndRemembersOnlyAKey();
    void changedPasswordIsAskedForItsKeyKeptAndForgotten();
    void hostWithAKeyThatAnswersNoSecuredJoinIsReportedAsADowngrade();

private:
    template <typename T>
    T *find(const char *name) const {
        // On a miss qFatal aborts the whole test run, not just the current function, so later code
        // never touches a null widget.
        T *widget = window_->findChild<T *>(QString::fromLatin1(name));
        if (widget == nullptr)
            qFatal("missing widget %s", name);
        return widget;
    }
    QString status() const { return find<QLabel>("statusLabel")->text(); }
    // Records each new status text the window shows while a script runs.
    void watchStatus(GuiScript &script) {
        script.onEachTick([this] {
            // Appends only when the text differs from the last one recorded, so the list holds
            // changes: texts A, A, B, A seen on four ticks record A, B, A.
            if (seenStatuses_.isEmpty() || seenStatuses_.last() != status())
                seenStatuses_ << status();
        });
    }
    // Connects a client Tunnel of the test to the window's host and waits
    // for its welcome.
    GuiScript::Step joinStep(std::unique_ptr<Tunnel> &client, uint16_t port) {
        // The client is held by reference in the caller, so it outlives the step and can be
        // checked after the run; it is created on the first call only, and each later call just
        // lets it read what has arrived.
        return [this, &client, port] {
            if (!client) {
                // Built on the test's clock, the same one the window runs on.
                client = std::make_unique<Tunnel>(&clock_);
                // A failed start only warns; the step then stays false and the script ends up
                // stuck here.
                if (client->connectToHost("127.0.0.1", port) != TunnelResult::Ok)
                    qWarning("client could not start");
            }
            client->receive(0);
            // False until the host's welcome makes the client active, so the script tries this
            // step again on a later tick.
            return client->isActive();
        };
    }
    // Plays steps inside the run that pressing button starts, recording the
    // statuses it shows, then presses button again to end the run, as it
    // does when a step is stuck. True when every step went through.
    bool playRun(QPushButton *button, std::vector<GuiScript::Step> steps) {
        // The appended step presses the button a second time, ending the run normally once the
        // real steps are done.
        steps.push_back([button] {
            button->click();
            return true;
        });
        GuiScript script(std::move(steps), [button] { button->click(); });
        watchStatus(script);
        // Armed before the click, because the steps run inside the run the click starts; the click
        // returns only when that run has ended, so stuckAt() and finished() are final on the next
        // lines.
        script.start();
        button->click();
        // Kept for stuckText(), so a failure message names the step.
        stuckAt_ = script.stuckAt();
        return script.finished();
    }
    QString stuckText() const { return QString("stuck at step %1").arg(stuckAt_); }
    GuiScript::Step advanceStep(std::chrono::milliseconds step) {
        // Moves the shared clock and succeeds at once, so it takes one tick: the window and the
        // test's tunnels both see that much time pass.
        return [this, step] {
            clock_.advance(step);
            return true;
        };
    }

    // Recreated in every init(), so each function starts in an empty directory.
    std::unique_ptr<support::TempWorkingDir> workDir_;
    // The one clock for the window and for every Tunnel the test makes; time moves only when a
    // step advances it.
    brindle::test::FakeClock clock_;
    // Reset before workDir_ in cleanup(), so the window is gone before its directory is.
    std::unique_ptr<MainWindow> window_;
    QStringList seenStatuses_;
    // The failing step number from the last playRun().
    int stuckAt_ = -1;
};

void MainWindowRunTest::initTestCase() {
    // Closing the window mid-test must not end the test's own event loops.
    QApplication::setQuitOnLastWindowClosed(false);
}

void MainWindowRunTest::init() {
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
    // The master server is a closed port on loopback: every request fails
    // at once and nothing leaves the machine.
    QVERIFY(
        workDir_->writeFile("settings.ini",
                            "[General]\nnickname_set=true\nnickname=hoster\n"
                            "ms_ip=127.0.0.1\nms_port_tcp=1\nms_port_udp=1\nport_mapping=false\n"));
    // The window runs on clock_ and sees the devices of support::fakeDevices.
    window_ =
        std::make_unique<MainWindow>(nullptr, MainWindow::Platform{&clock_, support::fakeDevices});
    // Statuses from an earlier function must not leak into this one's comparisons.
    seenStatuses_.clear();
    window_->show();
    window_->activateWindow();
    // Later key clicks and focus checks need the window active, so each function waits for that.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
}

void MainWindowRunTest::cleanup() {
    window_.reset();
    workDir_.reset();
}

void MainWindowRunTest::hostRunListsKicksAndStops() {
    const uint16_t port = freeUdpPort();
    find<QLineEdit>("port")->setText(QString::number(port));
    // The run starts on the interface entry whose data is "*".
    QCOMPARE(find<QComboBox>("interfaceToUse")->currentData().toString(), QString("*"));
    auto *remote = find<QListWidget>("remoteXboxTable");
    auto *hostButton = find<QPushButton>("hostButton");
    std::unique_ptr<Tunnel> client;
    std::unique_ptr<Tunnel> rejoined;
    // A bare UDP socket on loopback that stands in for a console: its frame goes straight to the
    // host port.
    brindle::test::UdpTestSocket console("127.0.0.1");
    QStringList rows;
    // Copied during the run, because once it ends the remote list is empty, as checked below.
    QList<QColor> colours;
    QList<QVariant> indices;
    bool controlsLocked = false;
    QString hostingInfo;
    QString kickInfo;
    auto *runInfo = find<QLabel>("runInfo");

    const bool played =
        playRun(hostButton,
                {
                    [&] {
                        // The first step, inside the run: only Stop may be pressed, and the fields
                        // and menu bar are locked.
                        controlsLocked = hostButton->text() == "Stop" && hostButton->isEnabled() &&
                                         !find<QPushButton>("connectButton")->isEnabled() &&
                                         !find<QLineEdit>("ipAddress")->isEnabled() &&
                                         !find<QLineEdit>("port")->isEnabled() &&
                                         !find<QComboBox>("interfaceToUse")->isEnabled() &&
                                         !find<QMenuBar>("menuBar")->isEnabled();
                        return true;
                    },
                    joinStep(client, port),
                    advanceStep(1s),
                    [&] { return window_->activeTunnel()->peers().at(0).pingTime().has_value(); },
                    [&] {
                        // Waits up to a second of real time for the host's datagram to reach the
                        // client; the clock then moves 20 ms before the client reads it, which is
                        // the latency the host records and the row later shows as "(20 ms)".
                        if (!brindle::test::waitReadable(client->socketDescriptor(), 1000ms))
                            return false;
                        clock_.advance(20ms);
                        client->receive(0);
                        client->sendNick("guest");
                        // The step succeeds once the frame is sent; the next step waits for the
                        // host to see it.
                        return console.sendTo(brindle::test::makeFrame({}), "127.0.0.1", port);
                    },
                    [&] {
                        const brindle::Peer &peer = window_->activeTunnel()->peers().at(0);
                        // The peer must show the 20 ms latency, one console and a non-empty
                        // nickname.
                        return peer.latencyMs() == 20 && peer.consoles().size() == 1 &&
                               peer.nickname()[0] != '\0';
                    },
                    advanceStep(1s),
                    [&] {
                        // Waits for two rows: the client's own row and the indented row of its
                        // console.
                        if (remote->count() != 2)
                            return false;
                        for (int row = 0; row < remote->count(); ++row) {
                            rows << remote->item(row)->text();
                            colours << remote->item(row)->data(Qt::ForegroundRole).value<QColor>();
                            indices << remote->item(row)->data(Qt::UserRole);
                        }
                        hostingInfo = runInfo->text();
                        // Kick through the client's console row.
                        remote->item(1)->setSelected(true);
                        QTest::keyClick(remote, Qt::Key_Delete);
                        // Read right after the kick, so it carries the kick notice appended to the
                        // hosting text.
                        kickInfo = runInfo->text();
                        return true;
                    },
                    [&] { return window_->activeTunnel()->peers().empty(); },
                    // Back from another port of the same machine: welcomed, then
                    // removed again by the next pass.
                    joinStep(rejoined, port),
                    [&] { return window_->activeTunnel()->peers().empty(); },
                });

    QVERIFY2(played, qPrintable(stuckText()));
    QVERIFY(controlsLocked);
    // Only two statuses changed while steps ran: no traffic, then the console's one frame.
    QCOMPARE(seenStatuses_, QStringList({"Remote packets: No activity", "Remote packets: 1"}));
    QCOMPARE(rows, QStringList({"~guest (20 ms) (1)", "  00:50:F2:00:00:01"}));
    // No channel and no public address known: nothing to copy.
    QCOMPARE(hostingInfo, QString("Hosting on port %1, 1 client").arg(port));
    QCOMPARE(kickInfo,
             QString("Hosting on port %1, 1 client. Kicked guest for 5 minutes").arg(port));
    // The run's info line is hidden again once the run ends.
    QVERIFY(!runInfo->isVisible());
    // Both rows share one colour and the same index, the peer's position 0, tying the console row
    // to its peer.
    QCOMPARE(colours, QList<QColor>({QColor(0, 0, 226, 255), QColor(0, 0, 226, 255)}));
    QCOMPARE(indices, QList<QVariant>({QVariant(0u), QVariant(0u)}));

    // Stopping restores every control the first step saw locked.
    QCOMPARE(status(), QString("Disconnected."));
    QCOMPARE(remote->count(), 0);
    QCOMPARE(find<QListWidget>("localXboxTable")->count(), 0);
    QCOMPARE(find<QLabel>("localPacketsLabel")->text(), QString());
    QCOMPARE(hostButton->text(), QString("Host"));
    QVERIFY(find<QPushButton>("connectButton")->isEnabled());
    QVERIFY(find<QLineEdit>("ipAddress")->isEnabled());
    QVERIFY(find<QComboBox>("interfaceToUse")->isEnabled());
    QVERIFY(find<QMenuBar>("menuBar")->isEnabled());
    QCOMPARE(window_->activeTunnel(), nullptr);
    // The kick outlives the run.
    QVERIFY(window_->isKicked(brindle::SocketAddress::fromNumeric("::ffff:127.0.0.1", 1)));
    // The rejoined client was welcomed and then dropped without a word.
    QVERIFY(rejoined->isActive());
}

// A game on another port than the allowed ones shows why nothing arrives.
void MainWindowRunTest::refusedFramesShowInTheStatusToolTip() {
    const uint16_t port = freeUdpPort();
    find<QLineEdit>("port")->setText(QString::number(port));
    auto *hostButton = find<QPushButton>("hostButton");
    auto *statusLabel = find<QLabel>("statusLabel");
    std::unique_ptr<Tunnel> client;
    brindle::test::UdpTestSocket peer("127.0.0.1");
    // Two refused frames and one accepted: the first differs in its ether type, the second in its
    // destination port, the third uses the default spec.
    brindle::test::FrameSpec arp;
    arp.etherType = 0x0806;
    brindle::test::FrameSpec otherPort;
    otherPort.destinationPort = 3075;
    QString toolTip;
    const bool played = playRun(
        hostButton, {
                        joinStep(client, port),
                        [&] {
                            // All three sends must succeed for the step to pass.
                            return peer.sendTo(brindle::test::makeFrame(arp), "127.0.0.1", port) &&
                                   peer.sendTo(brindle::test::makeFrame(otherPort), "127.0.0.1",
                                               port) &&
                                   peer.sendTo(brindle::test::makeFrame({}), "127.0.0.1", port);
                        },
                        [&] { return window_->activeTunnel()->injectRefusals().total() == 2; },
                        advanceStep(1s),
                        [&] {
                            // Retried each tick until the tooltip mentions refusals.
                            toolTip = statusLabel->toolTip();
                            return toolTip.contains("Refused");
                        },
                    });
    QVERIFY2(played, qPrintable(stuckText()));
    // One accepted frame in the total, then the refusals by reason, with the refused port listed
    // with its count.
    QCOMPARE(toolTip, QString("Remote packets: 1\nRefused frames from peers: not IPv4 1, port 1 "
                              "(3075: 1)"));
}

// Each new total costs the window a text layout and a repaint; frames
// arriving pass after pass must not cost one each, and the last total still
// shows once they stop.
void MainWindowRunTest::framesInManyPassesRewriteTheTotalAtMostOncePerRefreshAndEndOnTheLast() {
    // 40 frames over 40 passes, with the totals checked against one 200 ms refresh interval.
    constexpr int kFrames = 40;
    constexpr auto kRefresh = 200ms;
    const uint16_t port = freeUdpPort();
    find<QLineEdit>("port")->setText(QString::number(port));
    auto *hostButton = find<QPushButton>("hostButton");
    std::unique_ptr<Tunnel> client;
    brindle::test::UdpTestSocket peer("127.0.0.1");
    int sent = 0;
    // Real time, not clock_: the test never advances clock_ here, so what limits the rewrites is
    // measured on the wall clock.
    std::chrono::steady_clock::time_point firstSent, lastShown;
    const bool played = playRun(
        hostButton, {
                        joinStep(client, port),
                        // One frame a pass.
                        [&] {
                            // Started at the first frame, so joining does not count toward the
                            // interval.
                            if (sent == 0)
                                firstSent = std::chrono::steady_clock::now();
                            if (!peer.sendTo(brindle::test::makeFrame({}), "127.0.0.1", port))
                                qWarning("a frame could not be sent");
                            // One frame per call; the step returns true on the 40th, so it is
                            // called 40 times.
                            return ++sent == kFrames;
                        },
                        [&] {
                            // Updated on every try, so it ends as the time the total of 40 was
                            // first seen.
                            lastShown = std::chrono::steady_clock::now();
                            return status() == QString("Remote packets: %1").arg(kFrames);
                        },
                    });

    QVERIFY2(played, qPrintable(stuckText()));
    // The script's third step saw the last total go up with no frame after it.
    QCOMPARE(seenStatuses_.first(), QString("Remote packets: No activity"));
    // Counts every distinct total recorded, leaving out the no-activity text.
    const auto totalsShown =
        std::count_if(seenStatuses_.begin(), seenStatuses_.end(), [](const QString &text) {
            return text.startsWith("Remote packets: ") && text != "Remote packets: No activity";
        });
    // Whole refresh intervals elapsed, truncated: 1.1 s of frames gives 5, allowing at most 7
    // totals shown.
    const auto refreshes = (lastShown - firstSent) / kRefresh;
    QVERIFY2(totalsShown <= refreshes + 2, qPrintable(seenStatuses_.join(", ")));
}

void MainWindowRunTest::closingTheWindowEndsTheRun() {
    const uint16_t port = freeUdpPort();
    find<QLineEdit>("port")->setText(QString::number(port));
    std::unique_ptr<Tunnel> client;
    // The second step closes the window inside the run; the stuck action closes it too, so the run
    // ends either way.
    GuiScript script({joinStep(client, port),
                      [&] {
                          window_->close();
                          return true;
                      }},
                     [&] { window_->close(); });
    script.start();
    // Returns once the run has ended.
    find<QPushButton>("hostButton")->click();

    // Both steps went through.
    QVERIFY(script.finished());
    QVERIFY(!window_->isVisible());
    QCOMPARE(status(), QString("Disconnected."));
    // Closing the window ended the run: no tunnel remains.
    QCOMPARE(window_->activeTunnel(), nullptr);
    // The host said "done" on its way out, so the client's session is over.
    QVERIFY(brindle::test::waitReadable(client->socketDescriptor()));
    client->receive(0);
    QVERIFY(!client->isActive());
}

void MainWindowRunTest::connectRunToASilentHostTimesOut() {
    // Bound but never answering, so the window waits for a host that never replies.
    brindle::test::UdpTestSocket silent("127.0.0.1");
    find<QLineEdit>("ipAddress")->setText("127.0.0.1");
    find<QLineEdit>("port")->setText(QString::number(silent.port()));
    auto *connectButton = find<QPushButton>("connectButton");
    // Checked before the run; during a connect run the box must be disabled and unchecked.
    find<QCheckBox>("bridgePackets")->setChecked(true);
    bool controlsLocked = false;
    int seconds = 0;
    QStringList waits;
    GuiScript script({[&] {
                          controlsLocked = connectButton->text() == "Stop" &&
                                           !find<QPushButton>("hostButton")->isEnabled() &&
                                           !find<QCheckBox>("bridgePackets")->isEnabled() &&
                                           !find<QCheckBox>("bridgePackets")->isChecked();
                          return true;
                      },
                      [&] {
                          const QString wait = find<QLabel>("runInfo")->text();
                          if (waits.isEmpty() || waits.last() != wait)
                              waits << wait;
                          clock_.advance(1s);
                          return ++seconds == 100;
                      }},
                     [&] { connectButton->click(); });
    watchStatus(script);
    script.start();
    connectButton->click();

    QVERIFY(controlsLocked);
    // The run ended after 30 of the test's seconds, well short of the 100 the step allows, so the
    // script never finished.
    QCOMPARE(seconds, 30);
    // The wait counts down with the run's clock, one text per second.
    QCOMPARE(waits.size(), 30);
    QCOMPARE(waits.first(), QString("Waiting for the host to answer: 30 s left"));
    QCOMPARE(waits.last(), QString("Waiting for the host to answer: 1 s left"));
    // The likely reasons stay after the run.
    const QString reason = find<QLabel>("runInfo")->text();
    QVERIFY(find<QLabel>("runInfo")->isVisible());
    // After the timeout the info line lists likely causes.
    for (const char *cause : {"not be hosting", "port may be blocked", "one client per address"})
        QVERIFY2(reason.contains(cause), qPrintable(reason));
    // Nothing to copy after a failed connect.
    QVERIFY(!find<QPushButton>("copyButton")->isVisible());
    // Only the connecting text was seen while steps ran; "Timed out!" comes after them.
    QCOMPARE(seenStatuses_, QStringList({"Connecting..."}));
    QCOMPARE(status(), QString("Timed out!"));
    QCOMPARE(connectButton->text(), QString("Connect"));
    QVERIFY(find<QPushButton>("hostButton")->isEnabled());
    // The bridge box is usable again after the run.
    QVERIFY(find<QCheckBox>("bridgePackets")->isEnabled());
    int hellos = 0;
    for (const auto &datagram : silent.drain())
        hellos += isHello(datagram.bytes) ? 1 : 0;
    // Thirty hellos in thirty seconds: one per second of the run's clock.
    QCOMPARE(hellos, 30);
}

void MainWindowRunTest::connectRunShowsItsHost() {
    // The test's own host on the IPv6 wildcard with a system-chosen port, on the same clock as the
    // window.
    auto host = std::make_unique<Tunnel>(&clock_);
    QCOMPARE(host->startHosting(brindle::SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
    find<QLineEdit>("ipAddress")->setText("::1");
    find<QLineEdit>("port")->setText(QString::number(host->localPort()));
    auto *remote = find<QListWidget>("remoteXboxTable");
    QString row;
    const bool played =
        playRun(find<QPushButton>("connectButton"), {[&] {
                                                         // Lets the host handle the window's hello; done once
                                                         // the window's tunnel is active.
                                                         host->receive(0);
                                                         return window_->activeTunnel() &&
                                                                window_->activeTunnel()->isActive();
                                                     },
                                                     [&] {
                                                         // The nickname is sent, then a second passes before
                                                         // the remote list is checked.
                                                         host->sendNick("boss");
                                                         clock_.advance(1s);
                                                         return true;
                                                     },
                                                     [&] {
                                                         // Waits for the single host row.
                                                         if (remote->count() != 1)
                                                             return false;
                                                         row = remote->item(0)->text();
                                                         // The Delete key does nothing on a connect
                                                         // run.
                                                         remote->item(0)->setSelected(true);
                                                         QTest::keyClick(remote, Qt::Key_Delete);
                                                         return true;
                                                     }});

    QVERIFY2(played, qPrintable(stuckText()));
    // Measured from the "cool" that answers the ping after the welcome, at
    // whatever second of the test's clock the window read it.
    QVERIFY2(
        row.startsWith("@boss (") && row.endsWith(" ms) (0)") && !row.startsWith("@boss (- ms)"),
        qPrintable(row));
    QCOMPARE(seenStatuses_, QStringList({"Connecting...", "Remote packets: No activity"}));
    QCOMPARE(status(), QString("Disconnected."));
    // The Delete key kicked nobody.
    QVERIFY(!window_->isKicked(brindle::SocketAddress::fromNumeric("::1", 1)));
}

void MainWindowRunTest::fieldChecks_data() {
    // Which button is pressed, the texts put in the two fields, the status the click must leave,
    // and the address field's text afterwards.
    QTest::addColumn<bool>("connect");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<QString>("wantAddress");
    // Hosting with a channel is refused with a pointer to the settings, and the address keeps its
    // case.
    QTest::newRow("host with a channel") << false << "#Den"
                                         << ""
                                         << "Use Edit->Settings... to set channels."
                                         << "#Den";
    QTest::newRow("host with a dollar channel") << false << "$den"
                                                << "1"
                                                << "Use Edit->Settings... to set channels."
                                                << "$den";
    // Port 0 here and 65536 below both fall outside the valid range.
    QTest::newRow("port zero") << true << "127.0.0.1"
                               << "0"
                               << "Invalid port."
                               << "127.0.0.1";
    QTest::newRow("port above 65535") << false << ""
                                      << "65536"
                                      << "Invalid port."
                                      << "";
    QTest::newRow("port letters") << true << "127.0.0.1"
                                  << "5k"
                                  << "Invalid port."
                                  << "127.0.0.1";
    // The bad port is reported rather than the empty address.
    QTest::newRow("empty address, bad port") << true << ""
                                             << "x"
                                             << "Invalid port."
                                             << "";
    // With both fields empty the missing address is reported.
    QTest::newRow("empty address") << true << ""
                                   << ""
                                   << "No IP was specified."
                                   << "";
    // A channel is lower-cased before the port check, even when that check then fails: "#MyDen"
    // becomes "#myden".
    QTest::newRow("channel lower-cased before the port check") << true << "#MyDen"
                                                               << "abc"
                                                               << "Invalid port."
                                                               << "#myden";
    // An empty port passes; the lower-cased channel goes to the master server, which init() puts
    // on a closed loopback port, so the lookup fails.
    QTest::newRow("channel looked up lower-cased") << true << "$BigLan"
                                                   << ""
                                                   << "Error: Failed to contact the master server."
                                                   << "$biglan";
    // The empty port passes here too, and the name then fails to resolve.
    QTest::newRow("unresolvable host") << true << "no such host"
                                       << ""
                                       << "Error: Could not resolve hostname."
                                       << "no such host";
}

void MainWindowRunTest::fieldChecks() {
    QFETCH(bool, connect);
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, wantStatus);
    QFETCH(QString, wantAddress);
    find<QLineEdit>("ipAddress")->setText(address);
    find<QLineEdit>("port")->setText(port);
    // Each click fails before any run starts: no tunnel is left and both buttons keep their idle
    // texts.
    find<QPushButton>(connect ? "connectButton" : "hostButton")->click();
    QCOMPARE(status(), wantStatus);
    QCOMPARE(find<QLineEdit>("ipAddress")->text(), wantAddress);
    QCOMPARE(window_->activeTunnel(), nullptr);
    QCOMPARE(find<QPushButton>("hostButton")->text(), QString("Host"));
    QCOMPARE(find<QPushButton>("connectButton")->text(), QString("Connect"));
}

void MainWindowRunTest::triggerWordSwapsNamesOnce() {
    auto *about = find<QAction>("actionAbout_Brindle");
    // An address the test expects to switch the names shown in the window title and the About
    // item.
    find<QLineEdit>("ipAddress")->setText("VERIDAN");
    find<QPushButton>("connectButton")->click();
    // The word is still an address to connect to.
    QCOMPARE(status(), QString("Error: Could not resolve hostname."));
    QVERIFY(window_->namesSwapped());
    QCOMPARE(window_->windowTitle(), QString("Veridan version 1.2.0 beta (build 28)"));
    QCOMPARE(about->text(), QString("About Veridan..."));

    // A title set by hand survives a second connect with another word, so the names are not
    // rewritten again.
    window_->setWindowTitle("Brindle again");
    find<QLineEdit>("ipAddress")->setText("tolmek");
    find<QPushButton>("connectButton")->click();
    QCOMPARE(window_->windowTitle(), QString("Brindle again"));
}

void MainWindowRunTest::returnInTheAddressFieldConnects() {
    auto *address = find<QLineEdit>("ipAddress");
    address->setText("no such host");
    // Cursor placed mid-text and focus moved away, so both can be checked after Return.
    address->setCursorPosition(3);
    find<QPushButton>("hostButton")->setFocus();
    // Sent straight to the address field, where Return starts a connect just as the Connect button
    // does.
    QTest::keyClick(address, Qt::Key_Return);
    QCOMPARE(status(), QString("Error: Could not resolve hostname."));
    // Focus ends in the address field with the cursor where it was, though another widget had
    // focus before.
    QVERIFY(address->hasFocus());
    QCOMPARE(address->cursorPosition(), 3);
}

void MainWindowRunTest::channelPickedFromTheListConnects() {
    // The master server is unreachable, so the list comes up empty after its
    // error box; the pick is written as a double-click would.
    QStringList seen;
    bool closeButtonOnly = false;
    // Called for each modal dialog that opens; it closes each one so its event loop returns.
    support::ModalWatcher watcher([&](QWidget *modal) {
        seen << QString::fromLatin1(modal->metaObject()->className());
        if (auto *list = qobject_cast<ServerList *>(modal)) {
            // The list window may be closed but not minimised.
            closeButtonOnly = list->windowFlags().testFlag(Qt::WindowCloseButtonHint) &&
                              !list->windowFlags().testFlag(Qt::WindowMinimizeButtonHint);
            // Stands in for the user's pick; mixed case, so the lower-casing shows.
            qstrcpy(list->selectedChannel, "#BigLAN");
        }
        modal->close();
    });
    find<QAction>("actionServer_list")->trigger();
    // The master server's error box comes first, then the list.
    QCOMPARE(seen, QStringList({"QMessageBox", "ServerList"}));
    QVERIFY(closeButtonOnly);
    // The picked channel lands lower-cased in the address field and a connect is tried.
    QCOMPARE(find<QLineEdit>("ipAddress")->text(), QString("#biglan"));
    QCOMPARE(status(), QString("Error: Failed to contact the master server."));
    QCOMPARE(find<QPushButton>("connectButton")->text(), QString("Connect"));
}

void MainWindowRunTest::securedHostIsAskedForOnceAndRemembersOnlyAKey() {
    const std::string password = "a long passphrase for the window's secured host";
    // A fresh key from the password, with no earlier salt.
    const std::optional<brindle::secure::HostKey> hostKey =
        brindle::secure::makeHostKey(password, std::nullopt);
    QVERIFY(hostKey);
    auto host = std::make_unique<Tunnel>(&clock_);
    host->secureHosting(*hostKey);
    QCOMPARE(host->startHosting(brindle::SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
    find<QLineEdit>("ipAddress")->setText("::1");
    find<QLineEdit>("port")->setText(QString::number(host->localPort()));

    int prompts = 0;
    bool typedTextHidden = false;
    // Any other modal is closed; the prompt gets the password typed, "remember" ticked, and is
    // accepted.
    support::ModalWatcher watcher([&](QWidget *modal) {
        auto *prompt = qobject_cast<PasswordPrompt *>(modal);
        if (prompt == nullptr) {
            modal->close();
            return;
        }
        ++prompts;
        auto *field = prompt->findChild<QLineEdit *>("password");
        // Recorded from the one prompt shown.
        typedTextHidden = field->echoMode() == QLineEdit::Password;
        QTest::keyClicks(field, QString::fromStdString(password));
        prompt->findChild<QCheckBox *>("rememberPassword")->setChecked(true);
        prompt->accept();
    });
    // Twice: the second join finds the remembered key and asks nothing.
    for (int join = 0; join < 2; ++join) {
        // Cleared per join, so a failure shows only that join's statuses.
        seenStatuses_.clear();
        const bool played =
            playRun(find<QPushButton>("connectButton"), {[&] {
                        host->receive(0);
                        return window_->activeTunnel() && window_->activeTunnel()->isActive();
                    }});
        QVERIFY2(played, qPrintable(seenStatuses_.join(" | ")));
        QCOMPARE(status(), QString("Disconnected."));
    }
    // One prompt over two joins.
    QCOMPARE(prompts, 1);
    QVERIFY(typedTextHidden);

    QFile keys(QString::fromLatin1(settings::kRememberedKeysFile));
    QVERIFY(keys.open(QIODevice::ReadOnly));
    // Neither group nor others may read or write the keys file.
    QCOMPARE(keys.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                   QFileDevice::ReadOther | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    const QByteArray stored = keys.readAll();
    QVERIFY(!stored.isEmpty());
    // The password itself appears neither in the keys file nor in the settings file.
    QVERIFY(!stored.contains(QByteArray::fromStdString(password)));
    QVERIFY(!workDir_->readFile("settings.ini").contains(QByteArray::fromStdString(password)));
}

void MainWindowRunTest::changedPasswordIsAskedForItsKeyKeptAndForgotten() {
    const std::string oldPassword = "the passphrase the key was remembered for";
    const std::string newPassword = "the passphrase the host uses now";
    const std::optional<brindle::secure::HostKey> oldKey =
        brindle::secure::makeHostKey(oldPassword, std::nullopt);
    QVERIFY(oldKey);
    // The owner set a new password; the salt stays.
    const std::optional<brindle::secure::HostKey> newKey =
        brindle::secure::makeHostKey(newPassword, oldKey);
    QVERIFY(newKey);
    auto host = std::make_unique<Tunnel>(&clock_);
    host->secureHosting(*newKey);
    QCOMPARE(host->startHosting(brindle::SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
    // Remembered keys are stored under the host's bracketed IPv6 address and port.
    const std::string target = "[::1]:" + std::to_string(host->localPort());
    const std::string keysFile = settings::kRememberedKeysFile;
    // The old key is remembered before the join, so the window first tries a key this host
    // refuses.
    QVERIFY(brindle::secure::rememberKey(keysFile, target, oldKey->salt, oldKey->key));
    find<QLineEdit>("ipAddress")->setText("::1");
    find<QLineEdit>("port")->setText(QString::number(host->localPort()));

    int prompts = 0;
    // The prompt gets the new password; "remember" is left unticked.
    support::ModalWatcher watcher([&](QWidget *modal) {
        auto *prompt = qobject_cast<PasswordPrompt *>(modal);
        if (prompt == nullptr) {
            modal->close();
            return;
        }
        ++prompts;
        QTest::keyClicks(prompt->findChild<QLineEdit *>("password"),
                         QString::fromStdString(newPassword));
        prompt->accept();
    });
    QString shownWhileRunning;
    // Reads the label each tick; once joined, the clock moves 250 ms per tick until the label
    // reads "Secured".
    const bool played = playRun(find<QPushButton>("connectButton"), {[&] {
                                    host->receive(0);
                                    shownWhileRunning = find<QLabel>("spareLabel")->text();
                                    const bool joined = window_->activeTunnel() &&
                                                        window_->activeTunnel()->isActive();
                                    // The lists, and the label with them, follow the seconds.
                                    if (joined)
                                        clock_.advance(250ms);
                                    return joined && shownWhileRunning == "Secured";
                                }});
    QVERIFY2(played, qPrintable(seenStatuses_.join(" | ")));
    // One prompt, after the remembered key was refused.
    QCOMPARE(prompts, 1);
    QCOMPARE(shownWhileRunning, QString("Secured"));
    // The label is cleared once the run ends.
    QCOMPARE(find<QLabel>("spareLabel")->text(), QString());
    // The key that joined replaced the refused one, though nobody asked to
    // remember it: the old one can never join this host again.
    const std::optional<brindle::secure::RememberedKey> kept =
        brindle::secure::findKeyForTarget(keysFile, target);
    QVERIFY(kept);
    QVERIFY(kept->key == newKey->key);

    // Forgetting twice: the first removes the key, the second finds nothing and says so for the
    // same target.
    find<QAction>("actionForget_key")->trigger();
    QCOMPARE(status(), QString::fromStdString("Forgot the key for " + target + "."));
    QVERIFY(!brindle::secure::findKeyForTarget(keysFile, target));
    find<QAction>("actionForget_key")->trigger();
    QCOMPARE(status(), QString::fromStdString("No key remembered for " + target + "."));

    // Triggering the checkable item stores the setting as on.
    find<QAction>("actionRequire_secured")->trigger();
    QVERIFY(settings::requireSecured());
}

void MainWindowRunTest::hostWithAKeyThatAnswersNoSecuredJoinIsReportedAsADowngrade() {
    brindle::test::UdpTestSocket silent("127.0.0.1");
    const std::optional<brindle::secure::HostKey> hostKey =
        brindle::secure::makeHostKey("the passphrase of a host gone open", std::nullopt);
    QVERIFY(hostKey);
    // A key remembered for this IPv4 address and port, though the socket below answers only
    // openly.
    QVERIFY(brindle::secure::rememberKey(settings::kRememberedKeysFile,
                                         "127.0.0.1:" + std::to_string(silent.port()),
                                         hostKey->salt, hostKey->key));
    find<QLineEdit>("ipAddress")->setText("127.0.0.1");
    find<QLineEdit>("port")->setText(QString::number(silent.port()));
    auto *connectButton = find<QPushButton>("connectButton");
    int seconds = 0;
    GuiScript script({[&] {
                         // Whatever the client sends gets the plain welcome.
                         while (const auto heard = silent.receive(std::chrono::milliseconds(0)))
                             silent.sendTo(std::vector<uint8_t>(brindle::kWelcomeCode.begin(),
                                                                brindle::kWelcomeCode.end()),
                                           "127.0.0.1", heard->sourcePort());
                         // One second per tick, so the run's limit of 30 seconds arrives on the
                         // 30th call.
                         clock_.advance(1s);
                         // Ends at 100 seconds if the run lasts that long.
                         return ++seconds == 100;
                     }},
                     [&] { connectButton->click(); });
    script.start();
    connectButton->click();
    // The run gave up after 30 of the test's seconds.
    QCOMPARE(seconds, 30);
    // Reported as a host that had a key before but now answers only openly.
    QCOMPARE(status(), QString("Error: Host was secured before and answers only openly now. "
                               "Forget its key to join it openly."));
    // The info line names the menu item that forgets the key.
    QVERIFY2(find<QLabel>("runInfo")->text().contains("Forget Remembered Key"),
             qPrintable(find<QLabel>("runInfo")->text()));
}

// Builds the application object and runs the slots in declaration order.
QTEST_MAIN(MainWindowRunTest)
#include "tst_mainwindow_run.moc"

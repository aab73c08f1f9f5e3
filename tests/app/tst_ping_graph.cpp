// The ping graph of a selected peer during a host run in the window: a
// client Tunnel of the test answers the window's pings after planned delays
// or not at all, on the run's own fake clock.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <sys/socket.h>

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include "app/core/ping_series.h"
#include "app/mainwindow.h"
#include "app/ping_graph.h"
#include "gui_script.h"
#include "support/fake_clock.h"
#include "support/temp_working_dir.h"
#include "support/udp_test_socket.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using brindle::PingPoint;
using brindle::Tunnel;
using brindle::TunnelResult;
using support::GuiScript;

namespace {

// Runs a host session in a real MainWindow against a client Tunnel over loopback UDP, moving a
// shared fake clock so that each of the window's pings is answered after a planned delay or taken
// unanswered. A GuiScript works through the steps after the host button is clicked, and each step
// returns false while the state it waits for is not there yet. Lambdas inside the steps capture
// what the PingGraph shows on selection, a second later and after deselection, and these are
// checked once the script ends. A data-driven test fills LinkQuality directly and checks the
// points, peak and over-limit flag that pingSeries builds from it.
bool noDevices(std::vector<brindle::CaptureDevice> &devices) {
    devices.clear();
    return true;
}

// Binds a probe socket to port 0 so the system picks a port, then releases it for the window to
// host on.
uint16_t freeUdpPort() {
    brindle::test::UdpTestSocket probe("::", 0);
    return probe.port();
}

// In expected points, secondsAgo counts back from the newest ping at 0.
PingPoint answered(int secondsAgo, int32_t rttMs) {
    return {secondsAgo, PingPoint::Kind::Answered, rttMs};
}
// Lost and waiting points carry -1 in place of a round trip.
PingPoint lost(int secondsAgo) {
    return {secondsAgo, PingPoint::Kind::Lost, -1};
}
PingPoint waiting(int secondsAgo) {
    return {secondsAgo, PingPoint::Kind::Waiting, -1};
}

}  // namespace

// window_ and client_ share clock_, so one advance moves both ends of the run.
class PingGraphTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void selectedPeerShowsItsLastMinuteWithLostPingsAndTheFlag();
    void seriesFromTheEngineSamples_data();
    void seriesFromTheEngineSamples();

private:
    // One ping of the run: waits for it, then answers it after rtt or, with
    // none, takes it off the client's socket unanswered.
    std::vector<GuiScript::Step> pingSteps(size_t number,
                                           std::optional<std::chrono::milliseconds> rtt) {
        std::vector<GuiScript::Step> steps;
        // One second later the window sends its next ping.
        steps.push_back([this] {
            clock_.advance(1s);
            return true;
        });
        // Waits until the window's tunnel has recorded `number` samples for the peer.
        steps.push_back([this, number] {
            return window_->activeTunnel()->peers().at(0).linkQuality().size() == number;
        });
        steps.push_back([this, rtt] {
            // Returns false if nothing reaches the client within a second.
            if (!brindle::test::waitReadable(client_->socketDescriptor(), 1000ms))
                return false;
            if (!rtt) {
                // Everything pending goes, the ping among it.
                char discarded[2048];
                // Reads up to 64 datagrams without blocking and stops at the first failed recv,
                // which happens once the queue is empty.
                for (int i = 0; i < 64; ++i)
                    if (::recv(client_->socketDescriptor(), discarded, sizeof discarded,
                               MSG_DONTWAIT) < 0)
                        break;
                return true;
            }
            // Advancing by rtt before the client reads gives the reply that delay, for example 20
            // ms for the first ping.
            clock_.advance(*rtt);
            client_->receive(0);
            return true;
        });
        // Only answered pings add a wait for the window to mark the sample answered.
        if (rtt)
            steps.push_back([this, number] {
                return window_->activeTunnel()->peers().at(0).linkQuality().at(number - 1).answered;
            });
        return steps;
    }

    std::unique_ptr<support::TempWorkingDir> workDir_;
    brindle::test::FakeClock clock_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<Tunnel> client_;
};

// nickname_set keeps the first-start question away, and the master server points at port 1 with
// port mapping off.
void PingGraphTest::init() {
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
    QVERIFY(
        workDir_->writeFile("settings.ini",
                            "[General]\nnickname_set=true\nnickname=hoster\n"
                            "ms_ip=127.0.0.1\nms_port_tcp=1\nms_port_udp=1\nport_mapping=false\n"));
    window_ = std::make_unique<MainWindow>(nullptr, MainWindow::Platform{&clock_, noDevices});
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

// The window is destroyed first, then the client, then the directory.
void PingGraphTest::cleanup() {
    window_.reset();
    client_.reset();
    workDir_.reset();
}

void PingGraphTest::selectedPeerShowsItsLastMinuteWithLostPingsAndTheFlag() {
    const uint16_t port = freeUdpPort();
    // The window hosts on the free port, and the client connects to it in the first step.
    window_->findChild<QLineEdit *>("port")->setText(QString::number(port));
    auto *remote = window_->findChild<QListWidget *>("remoteXboxTable");
    auto *graph = window_->findChild<PingGraph *>("pingGraph");
    auto *hostButton = window_->findChild<QPushButton *>("hostButton");
    QVERIFY(graph != nullptr);
    QVERIFY(!graph->isVisible());

    bool hiddenBeforeSelection = false;
    brindle::PingSeries selected;
    bool shownOnSelection = false;
    QString caption;
    bool warningFits = false;
    brindle::PingSeries aSecondLater;
    bool hiddenAfterDeselection = false;

    std::vector<GuiScript::Step> steps;
    // Creates the client once, then polls it until its tunnel is active.
    steps.push_back([this, port] {
        if (!client_) {
            client_ = std::make_unique<Tunnel>(&clock_);
            if (client_->connectToHost("127.0.0.1", port) != TunnelResult::Ok)
                qWarning("client could not start");
        }
        client_->receive(0);
        return client_->isActive();
    });
    // Pings 1 to 3 are answered after 20 ms, taken unanswered, and answered after 45 ms.
    for (auto &step : pingSteps(1, 20ms))
        steps.push_back(step);
    for (auto &step : pingSteps(2, std::nullopt))
        steps.push_back(step);
    for (auto &step : pingSteps(3, 45ms))
        steps.push_back(step);
    // The lists are rebuilt with the next second.
    steps.push_back([&] {
        clock_.advance(1s);
        return true;
    });
    // After the fourth ping the peer is in the remote list, and selecting it must show the graph.
    steps.push_back([&] {
        if (remote->count() != 1 ||
            window_->activeTunnel()->peers().at(0).linkQuality().size() != 4)
            return false;
        hiddenBeforeSelection = !graph->isVisible();
        remote->item(0)->setSelected(true);
        shownOnSelection = graph->isVisible();
        selected = graph->series();
        caption = graph->caption();
        // The graph must be at least as wide as the warning text in its current font.
        warningFits = graph->width() >= graph->fontMetrics().horizontalAdvance(graph->warning());
        return true;
    });
    steps.push_back([&] {
        clock_.advance(1s);
        return true;
    });
    steps.push_back([&] {
        // Waits for a fifth sample in both the tunnel and the graph, which shows the graph
        // refreshed without being selected again.
        if (window_->activeTunnel()->peers().at(0).linkQuality().size() != 5 ||
            graph->series().points.size() != 5)
            return false;
        aSecondLater = graph->series();
        remote->clearSelection();
        hiddenAfterDeselection = !graph->isVisible();
        // Clicking host a second time ends the run.
        hostButton->click();
        return true;
    });
    GuiScript script(steps, [&] { hostButton->click(); });
    script.start();
    // This click starts the host run that the script's steps follow.
    hostButton->click();

    QVERIFY2(script.finished(), qPrintable(QString("stuck at step %1").arg(script.stuckAt())));
    QVERIFY(hiddenBeforeSelection);
    QVERIFY(shownOnSelection);
    // Three pings timed, the fourth just sent when the list was rebuilt.
    const std::vector<PingPoint> expected{answered(3, 20), lost(2), answered(1, 45), waiting(0)};
    QVERIFY(selected.points == expected);
    // The peak is the largest answered round trip, 45 of 20 and 45, and being above the 30 ms
    // limit sets the flag.
    QCOMPARE(selected.peakMs, 45);
    QVERIFY(selected.overConsoleLimit);
    QVERIFY(caption.contains("Above 30 ms"));
    // The window makes room for the whole warning, at any font size.
    QVERIFY(warningFits);
    // The graph follows the peer each second: the waiting ping has gone
    // unanswered and is lost now.
    const std::vector<PingPoint> later{answered(4, 20), lost(3), answered(2, 45), lost(1),
                                       waiting(0)};
    QVERIFY(aSecondLater.points == later);
    QVERIFY(hiddenAfterDeselection);
    QVERIFY(!graph->isVisible());
}

void PingGraphTest::seriesFromTheEngineSamples_data() {
    // Each entry is one ping: a number of ms, "-" for lost, or "?" for still open.
    QTest::addColumn<QStringList>("pings");  // ms, "-" lost, "?" still open
    QTest::addColumn<int>("peakMs");
    QTest::addColumn<bool>("over");
    QTest::newRow("none") << QStringList() << 0 << false;
    QTest::newRow("open ping is not lost") << QStringList({"?"}) << 0 << false;
    // Exactly 30 ms does not set the flag, and 31 does.
    QTest::newRow("at the limit") << QStringList({"30"}) << 30 << false;
    QTest::newRow("above the limit") << QStringList({"10", "31"}) << 31 << true;
    // The flag follows the newest answer: 12 ms is under the limit even though the peak is 90.
    QTest::newRow("back under it") << QStringList({"90", "12"}) << 90 << false;
    // The newest pings are lost and open, so the last answer, 40 ms, decides the flag.
    QTest::newRow("newest lost keeps the last answer")
        << QStringList({"40", "-", "?"}) << 40 << true;
}

void PingGraphTest::seriesFromTheEngineSamples() {
    QFETCH(QStringList, pings);
    QFETCH(int, peakMs);
    QFETCH(bool, over);
    brindle::LinkQuality quality;
    // One ping a second, each answered after its round trip.
    brindle::TimePoint sent(std::chrono::seconds(1000));
    for (const QString &ping : pings) {
        quality.recordProbe(sent);
        if (ping != "-" && ping != "?")
            quality.recordReply(sent + std::chrono::milliseconds(ping.toInt()));
        sent += std::chrono::seconds(1);
    }
    const brindle::PingSeries series = brindle::pingSeries(quality);
    QCOMPARE(series.points.size(), static_cast<size_t>(pings.size()));
    for (int i = 0; i < pings.size(); ++i) {
        const PingPoint &point = series.points[static_cast<size_t>(i)];
        // secondsAgo counts back from the newest ping, so with three pings the first is 2.
        QCOMPARE(point.secondsAgo, pings.size() - 1 - i);
        if (pings[i] == "-")
            QVERIFY(point.kind == PingPoint::Kind::Lost);
        else if (pings[i] == "?")
            QVERIFY(point.kind == PingPoint::Kind::Waiting);
        else
            QVERIFY(point == answered(pings.size() - 1 - i, pings[i].toInt()));
    }
    QCOMPARE(series.peakMs, peakMs);
    QCOMPARE(series.overConsoleLimit, over);
}

QTEST_MAIN(PingGraphTest)
#include "tst_ping_graph.moc"

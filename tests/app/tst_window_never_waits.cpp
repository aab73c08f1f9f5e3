// The window keeps its event loop turning while the master server or the
// name server keeps it waiting: against a master server that takes the
// connection and never answers, and a name server that never answers, a
// timer in the window's thread is never held up by 100 ms or more, through
// start-up (the public address), a connect by channel, a host run's channel
// check, Save in Host settings and the channel list. Stop during each wait
// ends the run at once with "Cancelled!".
//
// The whole test process runs in a network namespace of its own, where the
// system's name server address is a socket that swallows every query; it
// needs root for that.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include "app/mainwindow.h"
#include "dialogs/hostsettings.h"
#include "dialogs/serverlist.h"
#include "fake_devices.h"
#include "support/fake_clock.h"
#include "support/silent_master.h"
#include "support/silent_resolver.h"
#include "support/temp_working_dir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How long each wait is watched before Stop or closing ends it.
constexpr std::chrono::milliseconds kWatched{1500};
// The longest the window's thread may be away from its event loop.
constexpr std::chrono::milliseconds kMaxDelay{100};
// Stop must end a run at least this soon.
constexpr std::chrono::milliseconds kStopLimit{500};
constexpr char kOldCode[] = "00000000000000000000000000000000000000aa";

// A 10 ms timer in the window's thread; the worst lateness of its shots is
// how long the event loop was held up.
class DelayProbe {
public:
    DelayProbe() {
        timer_.setInterval(kInterval);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            worst_ = std::max(worst_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          now - last_ - kInterval));
            last_ = now;
            if (tick_)
                tick_();
        });
    }
    void start() {
        last_ = Clock::now();
        worst_ = 0ms;
        timer_.start();
    }
    void stop() { timer_.stop(); }
    // Runs at every shot, e.g. to see when a text changes.
    void onTick(std::function<void()> tick) { tick_ = std::move(tick); }
    std::chrono::milliseconds worst() const { return worst_; }

private:
    static constexpr std::chrono::milliseconds kInterval{10};
    QTimer timer_;
    Clock::time_point last_{};
    std::chrono::milliseconds worst_{0};
    std::function<void()> tick_;
};

}  // namespace

class WindowNeverWaitsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startUpAsksForThePublicAddress_data();
    void startUpAsksForThePublicAddress();
    void stopDuringTheChannelLookUp_data();
    void stopDuringTheChannelLookUp();
    void stopDuringTheChannelCheckBeforeHosting_data();
    void stopDuringTheChannelCheckBeforeHosting();
    void saveInHostSettingsWaitsWithSaveDisabled_data();
    void saveInHostSettingsWaitsWithSaveDisabled();
    void channelListWaits_data();
    void channelListWaits();

private:
    // Rows: the master server named by a numeric address that never answers,
    // or by a name that the name server never answers.
    void addMasters();
    void writeSettings(const QString &master, const QByteArray &extra = {});
    std::unique_ptr<MainWindow> makeWindow();
    // Presses button (which starts a run inside its slot), presses it again
    // as Stop after kWatched, and waits for the run's end. The status while
    // waiting, and how long the run took to end after Stop.
    void runAndStop(MainWindow &window, QPushButton *button, QString *statusWhileWaiting,
                    std::chrono::milliseconds *stopTook);

    std::unique_ptr<support::TempWorkingDir> workDir_;
    std::unique_ptr<brindle::test::SilentMaster> master_;
    brindle::test::FakeClock clock_;
    DelayProbe probe_;
};

void WindowNeverWaitsTest::initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    // The first window of a process loads fonts and styles; that time is
    // not what is measured here.
    support::TempWorkingDir warmUp;
    QVERIFY(warmUp.entered());
    brindle::test::SilentMaster master;
    const QByteArray port = QByteArray::number(master.port());
    QVERIFY(warmUp.writeFile("settings.ini",
                             "[General]\nnickname_set=true\nms_ip=127.0.0.1\n"
                             "ms_port_tcp=" +
                                 port + "\nms_port_udp=" + port + "\n"));
    makeWindow().reset();
    ServerList().show();
    HostSettings().show();
}

void WindowNeverWaitsTest::init() {
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
    master_ = std::make_unique<brindle::test::SilentMaster>();
    QVERIFY(master_->port() != 0);
}

void WindowNeverWaitsTest::cleanup() {
    probe_.stop();
    probe_.onTick({});
    master_.reset();
    workDir_.reset();
}

void WindowNeverWaitsTest::addMasters() {
    QTest::addColumn<QString>("master");
    QTest::newRow("silent master server") << QString("127.0.0.1");
    QTest::newRow("silent name server") << QString(brindle::test::kUnansweredName);
}

void WindowNeverWaitsTest::writeSettings(const QString &master, const QByteArray &extra) {
    const QByteArray port = QByteArray::number(master_->port());
    // Channel look-ups go to the UDP port number over TCP: both are silent.
    // The router's port mapping has waits of its own, not measured here.
    QVERIFY(workDir_->writeFile("settings.ini",
                                "[General]\nnickname_set=true\nms_ip=" + master.toLatin1() +
                                    "\nms_port_tcp=" + port + "\nms_port_udp=" + port +
                                    "\nport_mapping=false\n" + extra));
}

std::unique_ptr<MainWindow> WindowNeverWaitsTest::makeWindow() {
    auto window =
        std::make_unique<MainWindow>(nullptr, MainWindow::Platform{&clock_, support::fakeDevices});
    window->show();
    return window;
}

void WindowNeverWaitsTest::runAndStop(MainWindow &window, QPushButton *button,
                                      QString *statusWhileWaiting,
                                      std::chrono::milliseconds *stopTook) {
    auto *status = window.findChild<QLabel *>("statusLabel");
    const QString before = button->text();
    Clock::time_point stoppedAt{};
    Clock::time_point endedAt{};
    probe_.onTick([&] {
        if (stoppedAt != Clock::time_point{} && endedAt == Clock::time_point{} &&
            button->text() == before)
            endedAt = Clock::now();
    });
    probe_.start();
    // The run happens inside the button's slot, so both presses come from
    // timers that fire in the run's own event processing.
    QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
    QTimer::singleShot(kWatched.count(), button, [&] {
        *statusWhileWaiting = status->text();
        stoppedAt = Clock::now();
        QTest::mouseClick(button, Qt::LeftButton);
    });
    QTRY_VERIFY_WITH_TIMEOUT(endedAt != Clock::time_point{}, 15000);
    *stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - stoppedAt);
    probe_.stop();
}

void WindowNeverWaitsTest::startUpAsksForThePublicAddress_data() {
    addMasters();
}

void WindowNeverWaitsTest::startUpAsksForThePublicAddress() {
    QFETCH(QString, master);
    writeSettings(master);
    probe_.start();
    auto window = makeWindow();
    QTest::qWait(static_cast<int>(kWatched.count()));
    probe_.stop();
    qInfo("event loop held up %lld ms at most", static_cast<long long>(probe_.worst().count()));
    QVERIFY2(probe_.worst() < kMaxDelay, "the window waited for the public address");
    QCOMPARE(window->findChild<QLabel *>("ipLabel")->text(), QString("IP: Unknown"));
}

void WindowNeverWaitsTest::stopDuringTheChannelLookUp_data() {
    addMasters();
}

void WindowNeverWaitsTest::stopDuringTheChannelLookUp() {
    QFETCH(QString, master);
    writeSettings(master);
    auto window = makeWindow();
    window->findChild<QLineEdit *>("ipAddress")->setText("#lan");
    auto *connect = window->findChild<QPushButton *>("connectButton");
    QString whileWaiting;
    std::chrono::milliseconds stopTook{};
    runAndStop(*window, connect, &whileWaiting, &stopTook);
    qInfo("event loop held up %lld ms at most, Stop took %lld ms",
          static_cast<long long>(probe_.worst().count()), static_cast<long long>(stopTook.count()));
    QVERIFY2(probe_.worst() < kMaxDelay, "the window waited for the channel look-up");
    // No interim text: failures still go straight to their own.
    QCOMPARE(whileWaiting, QString("Ready!"));
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QString("Cancelled!"));
    QVERIFY(stopTook < kStopLimit);
    QCOMPARE(connect->text(), QString("Connect"));
    QVERIFY(window->findChild<QPushButton *>("hostButton")->isEnabled());
    QVERIFY(window->findChild<QLineEdit *>("ipAddress")->isEnabled());
    QCOMPARE(window->activeTunnel(), nullptr);
}

void WindowNeverWaitsTest::stopDuringTheChannelCheckBeforeHosting_data() {
    addMasters();
}

void WindowNeverWaitsTest::stopDuringTheChannelCheckBeforeHosting() {
    QFETCH(QString, master);
    writeSettings(master, QByteArray("channel=#mine\ncode=") + kOldCode + "\n");
    auto window = makeWindow();
    auto *host = window->findChild<QPushButton *>("hostButton");
    QString whileWaiting;
    std::chrono::milliseconds stopTook{};
    runAndStop(*window, host, &whileWaiting, &stopTook);
    qInfo("event loop held up %lld ms at most, Stop took %lld ms",
          static_cast<long long>(probe_.worst().count()), static_cast<long long>(stopTook.count()));
    QVERIFY2(probe_.worst() < kMaxDelay, "the window waited for the channel check");
    // The name look-up comes before "Connecting...", the check after it.
    QCOMPARE(whileWaiting, master == "127.0.0.1" ? QString("Connecting...") : QString("Ready!"));
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QString("Cancelled!"));
    QVERIFY(stopTook < kStopLimit);
    QCOMPARE(host->text(), QString("Host"));
    QSettings after("settings.ini", QSettings::IniFormat);
    QCOMPARE(after.value("code").toString(), QString(kOldCode));
}

void WindowNeverWaitsTest::saveInHostSettingsWaitsWithSaveDisabled_data() {
    addMasters();
}

void WindowNeverWaitsTest::saveInHostSettingsWaitsWithSaveDisabled() {
    QFETCH(QString, master);
    writeSettings(master, QByteArray("code=") + kOldCode + "\n");
    auto dialog = std::make_unique<HostSettings>();
    dialog->show();
    dialog->findChild<QLineEdit *>("channelName")->setText("#mine");
    auto *save = dialog->findChild<QPushButton *>("saveButton");
    probe_.start();
    QTest::mouseClick(save, Qt::LeftButton);
    const bool disabledAtOnce = !save->isEnabled();
    QTest::qWait(static_cast<int>(kWatched.count()));
    probe_.stop();
    qInfo("event loop held up %lld ms at most", static_cast<long long>(probe_.worst().count()));
    QVERIFY2(probe_.worst() < kMaxDelay, "the dialog waited for the master server");
    QVERIFY(disabledAtOnce);
    QVERIFY(!save->isEnabled());
    QVERIFY(dialog->isVisible());
    // Closed while the lease is out: its code is kept as pending, the old
    // code and channel stay until an answer says otherwise.
    dialog.reset();
    QSettings after("settings.ini", QSettings::IniFormat);
    QCOMPARE(after.value("code").toString(), QString(kOldCode));
    QVERIFY(!after.contains("channel"));
    const QString pending = after.value("pending_code").toString();
    QCOMPARE(pending.size(), 40);
    QVERIFY(pending != QString(kOldCode));
}

void WindowNeverWaitsTest::channelListWaits_data() {
    addMasters();
}

void WindowNeverWaitsTest::channelListWaits() {
    QFETCH(QString, master);
    writeSettings(master);
    probe_.start();
    auto dialog = std::make_unique<ServerList>();
    dialog->show();
    QTest::qWait(static_cast<int>(kWatched.count()));
    probe_.stop();
    qInfo("event loop held up %lld ms at most", static_cast<long long>(probe_.worst().count()));
    QVERIFY2(probe_.worst() < kMaxDelay, "the channel list waited for the master server");
    QVERIFY(dialog->isRefreshing());
    dialog.reset();
}

int main(int argc, char **argv) {
    // Before any thread starts: every thread and helper afterwards resolves
    // through the silent name server.
    brindle::test::SilentResolverNamespace silent;
    if (!silent.ready() || !silent.enter()) {
        const char *ci = std::getenv("CI");
        const bool required = ci != nullptr && std::strcmp(ci, "true") == 0;
        std::fprintf(stderr, "%s: needs root for a network namespace (%s)%s\n", argv[0],
                     silent.error().c_str(), required ? "; CI=true: required" : "; skipped");
        return required ? 1 : 77;
    }
    // The settings file is flushed to disk at every save; on a busy disk one
    // flush can outlast the bound, and that is not the wait measured here.
    if (::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 1);
    QApplication app(argc, argv);
    WindowNeverWaitsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_never_waits.moc"

// The window hosting behind a home router built from namespaces, with
// Debian's miniupnpd as the router: the hosting line shows what the router
// made of the port, Copy gives the router's outside address while the
// master server's answer is not known, and closing the window removes the
// forwarding. Stop gives the window back at once while the discovery still
// searches behind a router whose UPnP never answers, and when the router
// that made a NAT-PMP mapping no longer answers its removal. The test
// process itself runs on the host machine's network; it needs root for
// that.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "../app/fake_devices.h"
#include "../app/gui_script.h"
#include "app/mainwindow.h"
#include "common/unique_fd.h"
#include "router_site.h"
#include "support/temp_working_dir.h"
#include "test_gateway.h"

using namespace std::chrono_literals;

namespace {

brindle::test::RouterSite *site = nullptr;

// The master server is a closed port: its answer stays unknown.
constexpr char kSettings[] =
    "[General]\nnickname_set=true\nnickname=hoster\n"
    "ms_ip=127.0.0.1\nms_port_tcp=1\nms_port_udp=1\n";

// Stop must give the window back at least this soon, even while the
// router's discovery still searches (it waits two seconds per kind of
// device it searches for).
constexpr std::chrono::milliseconds kStopLimit{500};

}  // namespace

class WindowRouterTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void hostingShowsTheMappingCopiesTheOutsideAddressAndClosingRemovesIt();
    void stopWhileTheDiscoverySearchesGivesTheWindowBackAtOnce();
    void stopWhenTheRouterNoLongerAnswersNatPmpGivesTheWindowBackAtOnce();

private:
    // Hosts, runs whenBusy at every pass until it gives true, then presses
    // Stop; gives how long the window was away from then on, or nothing
    // when whenBusy never held.
    std::optional<std::chrono::milliseconds> stopWhen(
        const std::function<bool(const MainWindow &)> &whenBusy);
};

std::optional<std::chrono::milliseconds> WindowRouterTest::stopWhen(
    const std::function<bool(const MainWindow &)> &whenBusy) {
    support::TempWorkingDir workDir;
    if (!workDir.entered() || !workDir.writeFile("settings.ini", kSettings))
        return std::nullopt;
    MainWindow window(nullptr, MainWindow::Platform{nullptr, support::fakeDevices});
    window.show();
    auto *hostButton = window.findChild<QPushButton *>("hostButton");
    auto *statusLabel = window.findChild<QLabel *>("statusLabel");
    if (hostButton == nullptr || statusLabel == nullptr)
        return std::nullopt;
    std::chrono::steady_clock::time_point stopped{};
    support::GuiScript script(
        {
            [&] {
                if (!whenBusy(window))
                    return false;
                stopped = std::chrono::steady_clock::now();
                hostButton->click();
                return true;
            },
        },
        [&] { hostButton->click(); }, 15s);
    script.start();
    hostButton->click();
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopped);
    if (!script.finished() || statusLabel->text() != QString("Disconnected.") ||
        hostButton->text() != QString("Host"))
        return std::nullopt;
    qInfo("Stop to the window back: %lld ms", static_cast<long long>(back.count()));
    return back;
}

void WindowRouterTest::hostingShowsTheMappingCopiesTheOutsideAddressAndClosingRemovesIt() {
    support::TempWorkingDir workDir;
    QVERIFY(workDir.entered());
    QVERIFY(workDir.writeFile("settings.ini", kSettings));
    MainWindow window(nullptr, MainWindow::Platform{nullptr, support::fakeDevices});
    window.show();
    auto *hostButton = window.findChild<QPushButton *>("hostButton");
    auto *runInfo = window.findChild<QLabel *>("runInfo");
    auto *copyButton = window.findChild<QPushButton *>("copyButton");
    QVERIFY(hostButton && runInfo && copyButton);

    QString shown;
    QString copied;
    bool forwarded = false;
    support::GuiScript script(
        {
            [&] {
                if (!runInfo->text().contains("Port mapping: "))
                    return false;
                shown = runInfo->text();
                copied = copyButton->property("copyText").toString();
                forwarded = site->forwards(5000);
                return true;
            },
            [&] {
                window.close();
                return true;
            },
        },
        [&] { window.close(); }, 15s);
    script.start();
    hostButton->click();

    QVERIFY2(script.finished(), qPrintable(QString("stuck at step %1").arg(script.stuckAt())));
    QVERIFY2(shown.contains(QString("Port mapping: opened by NAT-PMP: outside address ") +
                            brindle::test::kRouterOutside + ", UDP port 5000 to " +
                            brindle::test::kHostAddress),
             qPrintable(shown));
    QCOMPARE(copied, QString(brindle::test::kRouterOutside) + ":5000");
    QVERIFY(shown.contains("Friends join with " + copied));
    QVERIFY(forwarded);
    QVERIFY2(brindle::test::waitFor([] { return !site->forwards(5000); }, 2000ms),
             site->redirectRules().c_str());
}

void WindowRouterTest::stopWhileTheDiscoverySearchesGivesTheWindowBackAtOnce() {
    // No NAT-PMP, and a UPnP gateway that hears the searches and never
    // answers them.
    site->stopMiniupnpd();
    struct RouterBack {
        ~RouterBack() {
            std::string error;
            if (!site->startMiniupnpd(brindle::test::MiniupnpdOptions(), error))
                qWarning("miniupnpd did not start again: %s", error.c_str());
        }
    } routerBack;
    std::string error;
    brindle::test::GatewayBehaviour silent;
    silent.answerDiscovery = false;
    const std::unique_ptr<brindle::test::TestGateway> gateway =
        brindle::test::TestGateway::start(site->router(), brindle::test::kRouterLanAddress,
                                          brindle::test::kRouterOutside, error, silent);
    QVERIFY2(gateway, error.c_str());
    const std::optional<std::chrono::milliseconds> back =
        stopWhen([&](const MainWindow &) { return gateway->searches() > 0; });
    QVERIFY2(back, "the discovery never searched, or the run did not end as Stop ends it");
    QVERIFY2(*back < kStopLimit, qPrintable(QString("Stop took %1 ms").arg(back->count())));
}

void WindowRouterTest::stopWhenTheRouterNoLongerAnswersNatPmpGivesTheWindowBackAtOnce() {
    struct AnswersAgain {
        ~AnswersAgain() {
            std::string error;
            if (silenced && !site->silenceNatPmp(false, error))
                qWarning("%s", error.c_str());
        }
        bool silenced = false;
    } answersAgain;
    std::string error;
    const std::optional<std::chrono::milliseconds> back = stopWhen([&](const MainWindow &window) {
        const auto *runInfo = window.findChild<QLabel *>("runInfo");
        if (runInfo == nullptr || !runInfo->text().contains("Port mapping: opened by NAT-PMP"))
            return false;
        answersAgain.silenced = site->silenceNatPmp(true, error);
        return true;
    });
    QVERIFY2(answersAgain.silenced, error.c_str());
    QVERIFY2(back, "the port was never forwarded, or the run did not end as Stop ends it");
    QVERIFY2(*back < kStopLimit, qPrintable(QString("Stop took %1 ms").arg(back->count())));
}

int main(int argc, char **argv) {
    const char *ci = std::getenv("CI");
    const bool required = ci != nullptr && std::strcmp(ci, "true") == 0;
    std::string error;
    std::unique_ptr<brindle::test::RouterSite> built;
    if (geteuid() == 0)
        built = brindle::test::RouterSite::create(brindle::test::RouterOptions(), error);
    else
        error = "needs root for network namespaces";
    if (built && !built->startMiniupnpd(brindle::test::MiniupnpdOptions(), error))
        built.reset();
    // Before any thread starts, so that every thread the window starts is
    // on the host machine's network too.
    {
        const brindle::UniqueFd target(
            built ? ::open(("/run/netns/" + built->host()).c_str(), O_RDONLY | O_CLOEXEC) : -1);
        if (!target.isValid() || ::setns(target.get(), CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "%s: %s%s\n", argv[0],
                         error.empty() ? "cannot enter" : error.c_str(),
                         required ? "; CI=true: required" : "; skipped");
            return required ? 1 : 77;
        }
    }
    site = built.get();
    int status;
    {
        QApplication app(argc, argv);
        WindowRouterTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_window_router.moc"

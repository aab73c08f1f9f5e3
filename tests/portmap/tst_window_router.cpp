// The window hosting behind a home router built from namespaces, with
// Debian's miniupnpd as the router: the hosting line shows what the router
// made of the port, Copy gives the router's outside address while the
// master server's answer is not known, and closing the window removes the
// forwarding. The test process itself runs on the host machine's network;
// it needs root for that.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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

using namespace std::chrono_literals;

namespace {

brindle::test::RouterSite *site = nullptr;

}  // namespace

class WindowRouterTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void hostingShowsTheMappingCopiesTheOutsideAddressAndClosingRemovesIt();
};

void WindowRouterTest::hostingShowsTheMappingCopiesTheOutsideAddressAndClosingRemovesIt() {
    support::TempWorkingDir workDir;
    QVERIFY(workDir.entered());
    // The master server is a closed port: its answer stays unknown.
    QVERIFY(workDir.writeFile("settings.ini",
                              "[General]\nnickname_set=true\nnickname=hoster\n"
                              "ms_ip=127.0.0.1\nms_port_tcp=1\nms_port_udp=1\n"));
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

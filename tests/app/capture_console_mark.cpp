// The consoles-seen mark of the interface box, on veth pairs of the test's
// own: a console plays on the far end of each, one pair is plugged in while
// the window is open. The window watches through the real capture helper.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/console_watch.h"
#include "app/core/run_loop.h"
#include "app/mainwindow.h"
#include "gui_script.h"
#include "support/netns.h"
#include "support/temp_working_dir.h"
#include "support/test_frames.h"
#include "support/udp_test_socket.h"
#include "support/veth_test.h"
#include "tunnel/capture_interface.h"
#include "tunnel/tunnel.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

const QString kMark = QStringLiteral(" [consoles seen]");

void ensureApplication() {
    static int argc = 1;
    static char name[] = "capture_console_mark";
    static char *argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

// Runs the window's events until done() holds, calling between() every
// 100 ms; false when cap passes first.
bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds cap,
              const std::function<void()> &between = {}) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (between)
            between();
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

class ConsoleMark : public VethTest {
protected:
    void SetUp() override {
        VethTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ensureApplication();
        workDir_ = std::make_unique<support::TempWorkingDir>();
        ASSERT_TRUE(workDir_->entered());
        // The master server is a closed port on loopback.
        ASSERT_TRUE(workDir_->writeFile(
            "settings.ini",
            "[General]\nnickname_set=true\nnickname=hoster\n"
            "ms_ip=127.0.0.1\nms_port_tcp=1\nms_port_udp=1\nport_mapping=false\n"));
        shown_.insert(pair_->hostDevice());
    }

    // The machine's real devices, but only the test's own: other devices
    // may carry anything.
    DeviceLister lister() {
        return [this](std::vector<CaptureDevice> &devices) {
            std::vector<CaptureDevice> all;
            if (!systemDeviceLister()(all))
                return false;
            devices.clear();
            for (const CaptureDevice &device : all)
                if (shown_.count(device.name) != 0)
                    devices.push_back(device);
            return true;
        };
    }

    std::unique_ptr<support::TempWorkingDir> workDir_;
    std::set<std::string> shown_;
};

QString entryText(const QComboBox *box, const std::string &device) {
    const int index = box->findData(QString::fromStdString(device));
    return index < 0 ? QString() : box->itemText(index);
}

bool isWatched(const ConsoleWatch *watch, const std::string &device) {
    const std::vector<std::string> watched = watch->watchedDevices();
    return std::find(watched.begin(), watched.end(), device) != watched.end();
}

TEST_F(ConsoleMark, MarksDevicesWhereConsolesTalkIncludingOnesPluggedInLater) {
    MainWindow window(nullptr, MainWindow::Platform{nullptr, lister()});
    window.show();
    auto *box = window.findChild<QComboBox *>("interfaceToUse");
    auto *watch = window.findChild<ConsoleWatch *>("consoleWatch");
    ASSERT_NE(box, nullptr);
    ASSERT_NE(watch, nullptr);
    const std::string first = pair_->hostDevice();
    ASSERT_TRUE(runUntil([&] { return isWatched(watch, first); }, 10s));

    // Other traffic on the segment is no console.
    FrameSpec other;
    other.ipSource = 0x0A000001;
    other.ipDestination = 0x0A000002;
    ASSERT_TRUE(console_->send(makeFrame(other)));
    runUntil([] { return false; }, 500ms);
    EXPECT_FALSE(entryText(box, first).endsWith(kMark)) << entryText(box, first).toStdString();

    // A console's broadcasts, repeated as consoles repeat them.
    ASSERT_TRUE(runUntil([&] { return entryText(box, first).endsWith(kMark); }, 10s,
                         [&] { console_->send(makeFrame({})); }))
        << entryText(box, first).toStdString();
    // Settled: the device is no longer read.
    EXPECT_TRUE(runUntil([&] { return !isWatched(watch, first); }, 5s));

    // Plugged in while the window is open: listed, watched, then marked.
    std::unique_ptr<VethNamespace> later;
    std::unique_ptr<RawLink> laterConsole;
    addPairWithConsole(later, laterConsole);
    ASSERT_FALSE(IsSkipped() || HasFatalFailure());
    shown_.insert(later->hostDevice());
    const std::string second = later->hostDevice();
    ASSERT_TRUE(runUntil([&] { return isWatched(watch, second); }, 10s));
    EXPECT_FALSE(entryText(box, second).isEmpty());
    EXPECT_FALSE(entryText(box, second).endsWith(kMark));
    EXPECT_TRUE(entryText(box, first).endsWith(kMark));
    FrameSpec console;
    console.source = {{0x00, 0x50, 0xF2, 0x00, 0x00, 0x02}};
    ASSERT_TRUE(runUntil([&] { return entryText(box, second).endsWith(kMark); }, 10s,
                         [&] { laterConsole->send(makeFrame(console)); }))
        << entryText(box, second).toStdString();
}

// Other devices that keep changing (tests, containers, a flapping link)
// must not keep putting the look at new devices off.
TEST_F(ConsoleMark, DevicePluggedInIsWatchedWhileOtherDevicesKeepChanging) {
    MainWindow window(nullptr, MainWindow::Platform{nullptr, lister()});
    window.show();
    auto *watch = window.findChild<ConsoleWatch *>("consoleWatch");
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(runUntil([&] { return isWatched(watch, pair_->hostDevice()); }, 10s));

    std::unique_ptr<VethNamespace> churning;
    addPair(churning);
    ASSERT_FALSE(IsSkipped() || HasFatalFailure());
    int changes = 0;
    // Every 100 ms, well inside the watch's settling time, a change of
    // that device reaches every listener of the kernel's link changes.
    const auto change = [&] {
        runCommand({"ip", "link", "set", "dev", churning->hostDevice(), "alias",
                    "churn" + std::to_string(++changes)});
    };
    runUntil([] { return false; }, 1s, change);

    std::unique_ptr<VethNamespace> later;
    addPair(later);
    ASSERT_FALSE(IsSkipped() || HasFatalFailure());
    shown_.insert(later->hostDevice());
    EXPECT_TRUE(runUntil([&] { return isWatched(watch, later->hostDevice()); }, 5s, change))
        << "after " << changes << " changes of another device";
}

TEST_F(ConsoleMark, ConsolesARunCapturedMarkItsDeviceAndTheWatchRestsDuringTheRun) {
    MainWindow window(nullptr, MainWindow::Platform{nullptr, lister()});
    window.show();
    auto *box = window.findChild<QComboBox *>("interfaceToUse");
    auto *watch = window.findChild<ConsoleWatch *>("consoleWatch");
    auto *hostButton = window.findChild<QPushButton *>("hostButton");
    const std::string device = pair_->hostDevice();
    ASSERT_TRUE(runUntil([&] { return isWatched(watch, device); }, 10s));
    box->setCurrentIndex(box->findData(QString::fromStdString(device)));
    window.findChild<QLineEdit *>("port")->setText(QString::number(UdpTestSocket("::", 0).port()));

    bool watchRested = false;
    bool markedDuringRun = false;
    support::GuiScript script(
        {[&] {
             watchRested = watch->watchedDevices().empty();
             const Tunnel *tunnel = window.activeTunnel();
             return tunnel != nullptr && tunnel->interfaces().size() == 1;
         },
         [&] {
             console_->send(makeFrame({}));
             return !window.activeTunnel()->localConsoles().empty();
         },
         [&] {
             // The lists, and with them the mark, follow once a second.
             markedDuringRun = entryText(box, device).endsWith(kMark);
             if (markedDuringRun)
                 hostButton->click();
             return markedDuringRun;
         }},
        [&] { hostButton->click(); }, 15s);
    script.start();
    hostButton->click();

    EXPECT_TRUE(script.finished()) << "stuck at step " << script.stuckAt();
    EXPECT_TRUE(watchRested);
    EXPECT_TRUE(markedDuringRun);
    EXPECT_TRUE(entryText(box, device).endsWith(kMark));
    // Known now: not watched again after the run.
    runUntil([] { return false; }, 500ms);
    EXPECT_FALSE(isWatched(watch, device));
}

}  // namespace
}  // namespace brindle::test

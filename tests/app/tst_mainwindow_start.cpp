// The window's constructor: the interface box from the capture devices, the
// remembered interface, the status bar, the public address, the nickname
// question on a first start, the dialogs behind the menu, and the end of
// the program when no device can be listed.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include "app/mainwindow.h"
#include "modal_watcher.h"
#include "support/fake_clock.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"

namespace {

using Devices = std::vector<brindle::CaptureDevice>;
// Name and description of each listed device.
using DevicePairs = QVector<QPair<QString, QString>>;

// Drives MainWindow through its constructor with a fake clock and a device lister given by the
// test, then reads back the widgets and the settings.ini the window leaves. Every test gets a
// fresh temporary working directory from init and writes settings.ini there before building a
// window. A ModalWatcher callback answers each modal dialog that the window opens during
// construction or from a menu action. Data-driven rows feed device lists and stored keys to check
// the interface box's texts, item data and selection. The listing-failure case reruns this same
// executable as a child process, chosen by the environment variable below, because the window ends
// the process when listing fails.
constexpr char kListingFailureChild[] = "BRINDLE_TEST_LISTING_FAILURE_CHILD";

// Builds a device marked as Ethernet, which the interface box shows as an ordinary entry; callers
// that need a hidden pseudo-device clear the flag afterwards.
brindle::CaptureDevice device(const char *name, const char *description) {
    brindle::CaptureDevice entry;
    entry.name = name;
    entry.description = description;
    entry.ethernet = true;
    return entry;
}

// True when the window has a close button and has none of minimize, maximize, context help or
// stay-on-top; it is applied to dialogs caught by the watcher.
bool hasOnlyACloseButton(const QWidget *dialog) {
    const Qt::WindowFlags flags = dialog->windowFlags();
    return (flags & Qt::WindowCloseButtonHint) &&
           !(flags & (Qt::WindowMinMaxButtonsHint | Qt::WindowContextHelpButtonHint |
                      Qt::WindowStaysOnTopHint));
}

using support::ModalWatcher;

}  // namespace

// Each slot builds its own window. Qt Test calls init before and cleanup after every slot and
// every data row, so no settings carry over from one row to the next.
class MainWindowStartTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void interfaceBox_data();
    void interfaceBox();
    void interfaceBoxShowsOnlyConsoleCarriers_data();
    void interfaceBoxShowsOnlyConsoleCarriers();
    void statusBarAndHiddenParts();
    void publicAddressFromTheMasterServer();
    void nicknameQuestionOnFirstStart_data();
    void nicknameQuestionOnFirstStart();
    void nicknameActionShowsTheStoredName();
    void listingFailureEndsTheProgram();

private:
    // The lambda holds its own copy of the list, fills the caller's vector with it on every call
    // and always reports success. The window borrows clock_, which lives as long as the test
    // object.
    std::unique_ptr<MainWindow> makeWindow(Devices devices = {}) {
        return std::make_unique<MainWindow>(nullptr,
                                            MainWindow::Platform{&clock_, [devices](Devices &out) {
                                                                     out = devices;
                                                                     return true;
                                                                 }});
    }
    void writeSettings(const QByteArray &extra) {
        QVERIFY(workDir_->writeFile("settings.ini",
                                    "[General]\nms_ip=127.0.0.1\nms_port_tcp=1\n"
                                    "ms_port_udp=1\nport_mapping=false\n" +
                                        extra));
    }

    std::unique_ptr<support::TempWorkingDir> workDir_;
    // Shared with every window built here and never advanced in this file, so the windows see time
    // stand still.
    brindle::test::FakeClock clock_;
};

// Entering the directory matters because the tests read and write settings.ini by a relative path.
void MainWindowStartTest::init() {
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
}

void MainWindowStartTest::cleanup() {
    workDir_.reset();
}

// Each row gives the stored last_nic, the listed devices as name/description pairs, the texts
// expected before the emulator entry, and the expected current index. In the shared rows, "Network
// adapter 'Onboard LAN' on local host" shortens to "Onboard LAN (eth0)", other descriptions are
// kept with the name in brackets, and an empty description leaves the name alone.
void MainWindowStartTest::interfaceBox_data() {
    QTest::addColumn<QByteArray>("lastNic");
    QTest::addColumn<DevicePairs>("devices");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("current");
    using Pairs = DevicePairs;
    const Pairs three = {{"eth0", "Network adapter 'Onboard LAN' on local host"},
                         {"wlan0", "Wireless 'Fast' on local host"},
                         {"dummy0", ""}};
    const QStringList threeTexts = {"Auto-detect interface", "Onboard LAN (eth0)",
                                    "Wireless 'Fast' on local host (wlan0)", "dummy0"};
    // With no device only auto-detect is left, and an empty last_nic selects it.
    QTest::newRow("no device") << QByteArray() << Pairs() << QStringList{"Auto-detect interface"}
                               << 0;
    // Auto-detect takes index 0, so wlan0, the second device, sits at index 2.
    QTest::newRow("remembered device") << QByteArray("wlan0") << three << threeTexts << 2;
    QTest::newRow("remembered auto-detection") << QByteArray("*") << three << threeTexts << 0;
    // A stored name that is no longer listed falls back to index 0, auto-detect.
    QTest::newRow("remembered device gone") << QByteArray("gone0") << three << threeTexts << 0;
    QTest::newRow("name only when no description")
        << QByteArray("dummy0") << three << threeTexts << 3;
    // Two entries named eth0 sit at indices 1 and 2; the expected index 2 shows that the later
    // match is the one selected.
    QTest::newRow("last of several matches wins")
        << QByteArray("eth0") << Pairs{{"eth0", "first"}, {"eth0", "second"}, {"eth1", ""}}
        << QStringList{"Auto-detect interface", "first (eth0)", "second (eth0)", "eth1"} << 2;
    // Lower-case "network adapter" is not stripped, so the description is shown whole.
    QTest::newRow("prefix is case-sensitive")
        << QByteArray() << Pairs{{"a", "network adapter 'A' on local host"}}
        << QStringList{"Auto-detect interface", "network adapter 'A' on local host (a)"} << 0;
    // The prefix and suffix are removed each time they occur, along with the quotes around each
    // name: "Network adapter 'B' on local host Network adapter 'C'" leaves "B C".
    QTest::newRow("every occurrence goes")
        << QByteArray() << Pairs{{"a", "Network adapter 'B' on local host Network adapter 'C'"}}
        << QStringList{"Auto-detect interface", "B C (a)"} << 0;
}

// Builds the expected item data alongside the devices: "*" for auto-detect, then each device name
// in listed order.
void MainWindowStartTest::interfaceBox() {
    QFETCH(QByteArray, lastNic);
    QFETCH(DevicePairs, devices);
    QFETCH(QStringList, texts);
    QFETCH(int, current);
    // nickname_set=true keeps the first-start nickname question from opening during construction.
    writeSettings("nickname_set=true\nlast_nic=" + lastNic + "\n");
    Devices listed;
    QStringList names = {"*"};
    for (const auto &pair : devices) {
        listed.push_back(
            device(pair.first.toLatin1().constData(), pair.second.toLatin1().constData()));
        names << pair.first;
    }
    auto window = makeWindow(listed);
    auto *box = window->findChild<QComboBox *>("interfaceToUse");
    QStringList gotTexts;
    QStringList gotNames;
    for (int i = 0; i < box->count(); ++i) {
        gotTexts << box->itemText(i);
        gotNames << box->itemData(i).toString();
        // No entry may carry an icon.
        QVERIFY(box->itemIcon(i).isNull());
    }
    // The emulator entry always closes the list.
    QCOMPARE(gotTexts.takeLast(), QString("Emulator (UDP tunnel)..."));
    QCOMPARE(gotNames.takeLast(), QString("emulator:setup"));
    QCOMPARE(gotTexts, texts);
    QCOMPARE(gotNames, names);
    QCOMPARE(box->currentIndex(), current);
}

// All rows share one desktop-like device list and change only last_nic and detected_nic.
// Non-Ethernet devices are left out unless stored as last_nic. The stored one then appears at its
// listed place between the card and eth1, with " [not Ethernet]" appended, and is selected at
// index 2.
void MainWindowStartTest::interfaceBoxShowsOnlyConsoleCarriers_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("current");
    const QString autoDetect = "Auto-detect interface";
    const QString card = "Intel Corporation 82540EM Gigabit Ethernet Controller (enp3s0)";
    QTest::newRow("nothing stored") << QByteArray() << QStringList{autoDetect, card, "eth1"} << 0;
    QTest::newRow("a hidden device stored")
        << QByteArray("last_nic=nflog\n")
        << QStringList{autoDetect, card,
                       "Linux netfilter log (NFLOG) interface (nflog) [not Ethernet]", "eth1"}
        << 2;
    QTest::newRow("loopback stored")
        << QByteArray("last_nic=lo\n") << QStringList{autoDetect, card, "lo [not Ethernet]", "eth1"}
        << 2;
    // With last_nic=* and a detected_nic, the auto-detect text names the found device and index 0
    // stays selected.
    QTest::newRow("detection found a device")
        << QByteArray("last_nic=*\ndetected_nic=eth1\n")
        << QStringList{"Auto-detect interface (found eth1)", card, "eth1"} << 0;
}

void MainWindowStartTest::interfaceBoxShowsOnlyConsoleCarriers() {
    QFETCH(QByteArray, stored);
    QFETCH(QStringList, texts);
    QFETCH(int, current);
    writeSettings("nickname_set=true\n" + stored);
    // Starts from device() and clears ethernet, which gives a device the box hides unless it is
    // stored.
    auto pseudo = [](const char *name, const char *description) {
        brindle::CaptureDevice entry = device(name, description);
        entry.ethernet = false;
        return entry;
    };
    // Also flagged as loopback; stored as lo, it gets the same marker as the other hidden devices.
    brindle::CaptureDevice loopback = pseudo("lo", "");
    loopback.loopback = true;
    // As the capture library lists them on a desktop machine.
    const Devices listed = {
        device("enp3s0", "Intel Corporation 82540EM Gigabit Ethernet Controller"),
        pseudo("any", "Pseudo-device that captures on all interfaces"),
        loopback,
        pseudo("bluetooth-monitor", "Bluetooth Linux Monitor"),
        pseudo("nflog", "Linux netfilter log (NFLOG) interface"),
        pseudo("nfqueue", "Linux netfilter queue (NFQUEUE) interface"),
        pseudo("dbus-system", "D-Bus system bus"),
        device("eth1", ""),
    };
    auto window = makeWindow(listed);
    auto *box = window->findChild<QComboBox *>("interfaceToUse");
    QStringList gotTexts;
    for (int i = 0; i < box->count(); ++i) {
        gotTexts << box->itemText(i);
        // Each item's tooltip must match its text exactly.
        QCOMPARE(box->itemData(i, Qt::ToolTipRole).toString(), box->itemText(i));
    }
    QCOMPARE(gotTexts.takeLast(), QString("Emulator (UDP tunnel)..."));
    QCOMPARE(gotTexts, texts);
    QCOMPARE(box->currentIndex(), current);
}

// The window is shown and exposed first. Label positions, and the isVisible checks on the hidden
// parts, only mean something for a mapped window.
void MainWindowStartTest::statusBarAndHiddenParts() {
    writeSettings("nickname_set=true\n");
    auto window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QList<QLabel *> labels = window->statusBar()->findChildren<QLabel *>();
    QStringList names;
    for (QLabel *label : labels)
        names << label->objectName();
    // findChildren lists the labels in the order they were created, which is the order the test
    // expects on the status bar.
    QCOMPARE(names, QStringList({"statusLabel", "localPacketsLabel", "spareLabel", "ipLabel"}));

    auto *status = window->findChild<QLabel *>("statusLabel");
    QCOMPARE(status->text(), QString("Ready!"));
    QCOMPARE(status->minimumWidth(), 150);
    QCOMPARE(status->toolTip(), QString("Ready!"));
    for (const char *name : {"localPacketsLabel", "spareLabel"})
        QCOMPARE(window->findChild<QLabel *>(name)->text(), QString());
    auto *ip = window->findChild<QLabel *>("ipLabel");
    QCOMPARE(ip->text(), QString("IP: Unknown"));
    QVERIFY(ip->alignment() & Qt::AlignRight);
    // Left to right as added, the address at the far end.
    QVERIFY(status->x() < window->findChild<QLabel *>("localPacketsLabel")->x());
    QVERIFY(window->findChild<QLabel *>("spareLabel")->x() < ip->x());
    QCOMPARE(window->statusBar()->styleSheet(),
             QString("QStatusBar::item { border: 0px solid black }; "));
    // With the window shown, these checks prove the chat frame and bridge packets view were hidden
    // on purpose rather than never shown.
    QVERIFY(!window->findChild<QFrame *>("chatFrame")->isVisible());
    QVERIFY(!window->findChild<QWidget *>("bridgePackets")->isVisible());
    QCOMPARE(window->windowTitle(), QString("Brindle version 1.2.0 beta (build 28)"));
}

// The scripted master expects two get-ip requests and answers them with different addresses, so
// the second label text proves that a second request was sent.
void MainWindowStartTest::publicAddressFromTheMasterServer() {
    support::ScriptedServer master(
        {{"get-ip\r\n", "203.0.113.5\r\n"}, {"get-ip\r\n", "198.51.100.9\r\n"}});
    QVERIFY(master.listening());
    writeSettings("nickname_set=true\n");
    {
        // The scope ends QSettings, which writes the port to disk before the window reads the
        // file.
        QSettings settings("settings.ini", QSettings::IniFormat);
        settings.setValue("ms_port_tcp", QString::fromStdString(master.portText()));
    }
    auto window = makeWindow();
    auto *ip = window->findChild<QLabel *>("ipLabel");
    // The answer comes through the event loop, after the window is up.
    QTRY_COMPARE(ip->text(), QString("IP: 203.0.113.5"));

    // Closing the host settings dialog asks again.
    bool closeButtonOnly = false;
    // The only modal expected is the host settings dialog, as a top-level window with no parent;
    // closing it inside the callback lets trigger() come back.
    ModalWatcher watcher([&](QWidget *dialog) {
        closeButtonOnly = hasOnlyACloseButton(dialog) && dialog->parentWidget() == nullptr;
        QCOMPARE(dialog->metaObject()->className(), "HostSettings");
        dialog->close();
    });
    window->findChild<QAction *>("actionSet_channel")->trigger();
    QVERIFY(closeButtonOnly);
    QTRY_COMPARE(ip->text(), QString("IP: 198.51.100.9"));
    // Both scripted exchanges must have been used, in order.
    QVERIFY(master.waitDone());
    QVERIFY(master.allMatched());
}

void MainWindowStartTest::nicknameQuestionOnFirstStart_data() {
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QString>("typed");
    QTest::newRow("confirmed") << true << "Alice";
    // An empty name still counts as confirmed and is stored as empty.
    QTest::newRow("confirmed empty") << true << "";
    // Closing the dialog drops the typed text and leaves nickname_set false.
    QTest::newRow("closed") << false << "Bob";
}

void MainWindowStartTest::nicknameQuestionOnFirstStart() {
    QFETCH(bool, confirm);
    QFETCH(QString, typed);
    // Without a nickname_set key the construction counts as a first start.
    writeSettings(QByteArray());
    int dialogs = 0;
    bool windowHidden = false;
    bool closeButtonOnly = false;
    QString prefilled = "unset";
    ModalWatcher watcher([&](QWidget *dialog) {
        ++dialogs;
        // Looks through every top-level widget; the flag stays true only if no MainWindow is
        // visible while the question is open.
        windowHidden = true;
        for (QWidget *widget : QApplication::topLevelWidgets())
            windowHidden =
                windowHidden && !(qobject_cast<MainWindow *>(widget) && widget->isVisible());
        closeButtonOnly = hasOnlyACloseButton(dialog);
        auto *field = dialog->findChild<QLineEdit *>("nickname");
        prefilled = field->text();
        field->setText(typed);
        if (confirm)
            dialog->findChild<QPushButton *>("ok")->click();
        else
            dialog->close();
    });
    // The window is dropped right away; the dialog count is checked straight after, so the
    // question must come during construction.
    makeWindow();
    QCOMPARE(dialogs, 1);
    QVERIFY(windowHidden);
    QVERIFY(closeButtonOnly);
    // The field starts empty on a first start.
    QCOMPARE(prefilled, QString());
    {
        QSettings settings("settings.ini", QSettings::IniFormat);
        QCOMPARE(settings.value("nickname_set", false).toBool(), confirm);
        // The nickname key is written only when the dialog is confirmed, even when the name is
        // empty.
        QCOMPARE(settings.contains("nickname"), confirm);
        QCOMPARE(settings.value("nickname").toString(), confirm ? typed : QString());
    }
    // Once confirmed the question is not asked again; otherwise it is.
    makeWindow();
    // The second window reads the settings that the first one wrote.
    QCOMPARE(dialogs, confirm ? 1 : 2);
}

// A stored nickname fills the field in advance, and OK writes the new name over it.
void MainWindowStartTest::nicknameActionShowsTheStoredName() {
    writeSettings("nickname_set=true\nnickname=Carol\n");
    auto window = makeWindow();
    QString shown;
    ModalWatcher watcher([&](QWidget *dialog) {
        shown = dialog->findChild<QLineEdit *>("nickname")->text();
        dialog->findChild<QLineEdit *>("nickname")->setText("Dave");
        dialog->findChild<QPushButton *>("ok")->click();
    });
    window->findChild<QAction *>("actionSet_Nickname")->trigger();
    QCOMPARE(shown, QString("Carol"));
    // shown is checked right after trigger(), so the dialog has already run and closed by then.
    QSettings settings("settings.ini", QSettings::IniFormat);
    QCOMPARE(settings.value("nickname").toString(), QString("Dave"));
}

// The window ends the process when listing fails, so the constructor runs in a child: this
// executable started again with kListingFailureChild set, the offscreen platform, and the same
// temporary directory as its working directory.
void MainWindowStartTest::listingFailureEndsTheProgram() {
    writeSettings(QByteArray());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kListingFailureChild, "1");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(workDir_->path());
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    // Allows the child up to ten seconds to exit.
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // runListingFailureChild would return 0, so exit code 1 has to come from the window.
    QCOMPARE(child.exitCode(), 1);
    const QString shown = QString::fromUtf8(child.readAllStandardOutput());
    // The title ends in 26 spaces, and the whole line is compared exactly, including the newline
    // from printf.
    QCOMPARE(shown, "critical|No interfaces found!" + QString(26, ' ') +
                        "|Make sure winpcap is installed and running.|no parent\n");
}

// The child half of listingFailureEndsTheProgram: reports the box it sees,
// dismisses it, and lets the window end the process.
static int runListingFailureChild() {
    // Prints one line about the modal for the parent to compare, then flushes so the line leaves
    // before the window ends the process.
    ModalWatcher watcher([](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (box == nullptr) {
            std::printf("unexpected %s\n", modal->metaObject()->className());
        } else {
            std::printf("%s|%s|%s|%s\n",
                        box->icon() == QMessageBox::Critical ? "critical" : "other",
                        qPrintable(box->windowTitle()), qPrintable(box->text()),
                        box->parentWidget() == nullptr ? "no parent" : "parent");
        }
        std::fflush(stdout);
        // Dismisses the modal so the constructor can go on.
        static_cast<QDialog *>(modal)->reject();
    });
    // Passes a null clock and a lister that always fails. If the constructor lets the process
    // live, the return 0 below is reached and the parent's exit-code check fails.
    MainWindow window(nullptr, MainWindow::Platform{nullptr, [](Devices &) { return false; }});
    return 0;
}

// One binary serves both as the test runner and, with the variable set, as the child; QApplication
// comes first in both.
int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    if (qEnvironmentVariableIsSet(kListingFailureChild))
        return runListingFailureChild();
    MainWindowStartTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow_start.moc"

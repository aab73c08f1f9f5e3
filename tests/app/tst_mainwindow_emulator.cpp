// The interface box's emulator entries: the stored endpoint alone, the entry
// that asks for it, and the box after the dialog has stored a new one.

#include <memory>
#include <vector>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "app/mainwindow.h"
#include "modal_watcher.h"
#include "settings/settings.h"
#include "support/fake_clock.h"
#include "support/temp_working_dir.h"

namespace {

using Devices = std::vector<brindle::CaptureDevice>;

// The window lists a device by this name; only the name and the ethernet flag are set.
brindle::CaptureDevice device(const char *name) {
    brindle::CaptureDevice entry;
    entry.name = name;
    entry.ethernet = true;
    return entry;
}

}  // namespace

class MainWindowEmulatorTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void entriesFollowTheDevices_data();
    void entriesFollowTheDevices();
    void choosingTheEmulatorEntryStoresItAndKeepsTheDevice();

private:
    std::unique_ptr<MainWindow> makeWindow(const QByteArray &extraSettings) {
        // QVERIFY returns from the function it is in when it fails. A function returning a
        // unique_ptr cannot hold it, so it runs inside a lambda that returns void.
        [&] {
            QVERIFY(workDir_->writeFile(
                "settings.ini",
                "[General]\nms_ip=127.0.0.1\nms_port_tcp=1\nms_port_udp=1\nport_mapping=false\n"
                "nickname_set=true\n" +
                    extraSettings));
        }();
        const Devices devices = {device("eth0"), device("eth1")};
        // The window gets the fake clock and a device lister that always reports eth0 and eth1 and
        // succeeds.
        return std::make_unique<MainWindow>(nullptr,
                                            MainWindow::Platform{&clock_, [devices](Devices &out) {
                                                                     out = devices;
                                                                     return true;
                                                                 }});
    }

    // It is recreated in init and destroyed in cleanup, so each test function and each data row
    // starts in an empty directory.
    std::unique_ptr<support::TempWorkingDir> workDir_;
    brindle::test::FakeClock clock_;
};

void MainWindowEmulatorTest::init() {
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
}

void MainWindowEmulatorTest::cleanup() {
    workDir_.reset();
}

// The three device entries come first: "Auto-detect interface" with data "*", then eth0 and eth1.
// The setup entry, with data "emulator:setup", is last. A stored endpoint adds an "Emulator only"
// entry just before it, whose data is the endpoint. current is the index that last_nic selects: 2
// for eth1, 1 for eth0, and 3 when last_nic equals the stored endpoint.
void MainWindowEmulatorTest::entriesFollowTheDevices_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("data");
    QTest::addColumn<int>("current");
    const QStringList devices = {"Auto-detect interface", "eth0", "eth1"};
    const QStringList names = {"*", "eth0", "eth1"};
    QTest::newRow("none stored") << QByteArray("last_nic=eth1\n")
                                 << devices + QStringList{"Emulator (UDP tunnel)..."}
                                 << names + QStringList{"emulator:setup"} << 2;
    QTest::newRow("stored, device remembered")
        << QByteArray("last_nic=eth0\nemulator_endpoint=udp:9968\n")
        << devices + QStringList{"Emulator only (udp:9968)", "Emulator (UDP tunnel)..."}
        << names + QStringList{"udp:9968", "emulator:setup"} << 1;
    // Both values are stored quoted, and they must read the same as the unquoted form.
    QTest::newRow("stored and remembered alone")
        << QByteArray(
               "last_nic=\"udp:9968,peer=127.0.0.1:9000\"\n"
               "emulator_endpoint=\"udp:9968,peer=127.0.0.1:9000\"\n")
        << devices + QStringList{"Emulator only (udp:9968,peer=127.0.0.1:9000)",
                                 "Emulator (UDP tunnel)..."}
        << names + QStringList{"udp:9968,peer=127.0.0.1:9000", "emulator:setup"} << 3;
}

void MainWindowEmulatorTest::entriesFollowTheDevices() {
    QFETCH(QByteArray, stored);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, data);
    QFETCH(int, current);
    auto window = makeWindow(stored);
    // The box is found by its object name.
    auto *box = window->findChild<QComboBox *>("interfaceToUse");
    QStringList gotTexts;
    QStringList gotData;
    for (int i = 0; i < box->count(); ++i) {
        gotTexts << box->itemText(i);
        gotData << box->itemData(i).toString();
    }
    QCOMPARE(gotTexts, texts);
    QCOMPARE(gotData, data);
    QCOMPARE(box->currentIndex(), current);
}

void MainWindowEmulatorTest::choosingTheEmulatorEntryStoresItAndKeepsTheDevice() {
    auto window = makeWindow("last_nic=eth1\n");
    auto *box = window->findChild<QComboBox *>("interfaceToUse");
    QCOMPARE(box->currentData().toString(), QString("eth1"));
    int dialogs = 0;
    // The watcher is called for each modal dialog. It checks that the dialog is the emulator
    // dialog with a close button, then sets the port to 9970 and presses OK.
    support::ModalWatcher watcher([&](QWidget *dialog) {
        ++dialogs;
        QCOMPARE(dialog->metaObject()->className(), "EmulatorSettings");
        QVERIFY(dialog->windowFlags() & Qt::WindowCloseButtonHint);
        dialog->findChild<QLineEdit *>("port")->setText("9970");
        QTest::mouseClick(dialog->findChild<QPushButton *>("ok"), Qt::LeftButton);
    });
    box->setCurrentIndex(box->count() - 1);
    // setCurrentIndex alone does not emit activated, so the signal is emitted by hand, as a user's
    // choice would emit it. This opens the dialog.
    QMetaObject::invokeMethod(box, "activated", Q_ARG(int, box->count() - 1));
    QCOMPARE(dialogs, 1);
    // A port alone is stored as "udp:9970".
    QCOMPARE(settings::emulatorEndpoint(), QString("udp:9970"));
    // The device stays chosen: runs now serve it and the emulator together.
    QCOMPARE(box->currentData().toString(), QString("eth1"));
    // The new endpoint becomes the entry just before the setup entry.
    QCOMPARE(box->itemData(box->count() - 2).toString(), QString("udp:9970"));
    QCOMPARE(box->itemText(box->count() - 1), QString("Emulator (UDP tunnel)..."));
}

// QTEST_MAIN supplies main with an application object. The moc include builds the meta-object for
// this Q_OBJECT class, which is declared in a .cpp file.
QTEST_MAIN(MainWindowEmulatorTest)
#include "tst_mainwindow_emulator.moc"

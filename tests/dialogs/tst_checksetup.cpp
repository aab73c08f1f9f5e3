// "Check setup...": the dialog runs the checks against a real master server
// on loopback while the event loop keeps running, shows one row per check
// with its icon, and copies the same report the command prints.

#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include "dialogs/checksetup.h"
#include "doctor/check_line.h"
#include "master_server_process.h"
#include "settings/settings.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"
#include "support/udp_test_socket.h"

namespace {

// Upper bound in milliseconds for a whole run of the checks.
constexpr int kRunCapMs = 20000;

// Returns the port the test socket was given; the socket itself ends with the function.
uint16_t freeUdpPort() {
    brindle::test::UdpTestSocket socket("127.0.0.1");
    return socket.port();
}

// Rebuilds the report from the cells: the verdict kept as an int in column 0's UserRole, name,
// found and remedy from columns 0 to 2, one formatted line each ending in a newline.
QString rowsAsReport(const QTableWidget &table) {
    QString report;
    for (int row = 0; row < table.rowCount(); ++row) {
        brindle::doctor::CheckLine line;
        line.verdict =
            static_cast<brindle::doctor::Verdict>(table.item(row, 0)->data(Qt::UserRole).toInt());
        line.name = table.item(row, 0)->text().toStdString();
        line.found = table.item(row, 1)->text().toStdString();
        line.remedy = table.item(row, 2)->text().toStdString();
        report += QString::fromStdString(brindle::doctor::formatCheckLine(line)) + '\n';
    }
    return report;
}

}  // namespace

class CheckSetupTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void showsEveryCheckAndCopiesTheReport();
    void slowMasterServerLeavesTheWindowLive();
    void settingsNameTheMasterServerAndThePort();
    void closingWhileCheckingStopsEverything();

private:
    brindle::doctor::DoctorConfig quickConfig(uint16_t port) const;

    std::unique_ptr<support::TempWorkingDir> directory_;
    std::unique_ptr<brindle::test::MasterServerProcess> master_;
};

// A real master server bound to loopback, whose address and ports go into the settings file so
// configFromSettings finds them.
void CheckSetupTest::init() {
    directory_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(directory_->entered());
    master_ = std::make_unique<brindle::test::MasterServerProcess>(
        directory_->path().toStdString(), std::vector<std::string>{"--bind", "127.0.0.1"});
    // The server's log is shown if it failed to start.
    QVERIFY2(master_->isReady(), master_->log().c_str());
    QSettings file(settings::kFileName, QSettings::IniFormat);
    file.setValue(settings::kMasterHost, QStringLiteral("127.0.0.1"));
    file.setValue(settings::kMasterTcpPort, QString::number(master_->tcpPort()));
    file.setValue(settings::kMasterUdpPort, QString::number(master_->udpPort()));
}

void CheckSetupTest::cleanup() {
    // Torn down in the reverse of init's order.
    master_.reset();
    directory_.reset();
}

brindle::doctor::DoctorConfig CheckSetupTest::quickConfig(uint16_t port) const {
    brindle::doctor::DoctorConfig config = CheckSetup::configFromSettings(port);
    // Shorter watch so each run stays well inside kRunCapMs.
    config.watchTime = std::chrono::milliseconds(1500);
    // Nothing is asked of this machine's router.
    config.portMapping = false;
    // The machine's own devices are the privileged tests' business.
    config.listDevices = [](std::vector<brindle::CaptureDevice> &devices, std::string *) {
        devices.clear();
        return true;
    };
    return config;
}

void CheckSetupTest::showsEveryCheckAndCopiesTheReport() {
    const uint16_t port = freeUdpPort();
    CheckSetup dialog(nullptr, quickConfig(port));
    dialog.show();
    auto *table = dialog.findChild<QTableWidget *>("checkTable");
    auto *copy = dialog.findChild<QPushButton *>("copyReportButton");
    auto *status = dialog.findChild<QLabel *>("statusLabel");
    QVERIFY(table && copy && status);
    // Copy stays disabled until the checks end; the wait below uses that as its signal.
    QVERIFY(!copy->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(copy->isEnabled(), kRunCapMs);

    QStringList names;
    int portRow = -1;
    // The port row is found by name, e.g. "UDP port 5001".
    const QString portCheck = QStringLiteral("UDP port %1").arg(port);
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem *item = table->item(row, 0);
        QVERIFY(item);
        names << item->text();
        QVERIFY2(!item->icon().isNull(), qPrintable(item->text()));
        if (item->text() == portCheck)
            portRow = row;
    }
    QVERIFY2(names.contains(QStringLiteral("master server name")), qPrintable(names.join('|')));
    QVERIFY2(portRow >= 0, qPrintable(names.join('|')));
    QCOMPARE(table->item(portRow, 0)->data(Qt::UserRole).toInt(),
             static_cast<int>(brindle::doctor::Verdict::Ok));
    // No device at all is a failure the rows must show as such.
    QCOMPARE(status->text(),
             QStringLiteral("Something stops a game: see the rows marked as failed."));

    QApplication::clipboard()->clear();
    QTest::mouseClick(copy, Qt::LeftButton);
    // The clipboard is cleared first so an earlier value can't pass the comparison.
    QCOMPARE(QApplication::clipboard()->text(), rowsAsReport(*table));
}

// The master server takes a second to answer: meanwhile the event loop
// keeps serving its timers, because the checks never hold the thread.
void CheckSetupTest::slowMasterServerLeavesTheWindowLive() {
    using support::ScriptedServer;
    const uint16_t port = freeUdpPort();
    // Three exchanges in order: a get-ip answered after a 1000 ms wait, a second get-ip, then the
    // probe of the chosen port.
    ScriptedServer slow({{"get-ip\r\n", "127.0.0.1\r\n", ScriptedServer::Delivery::Whole, 1,
                          std::chrono::milliseconds(1000)},
                         {"get-ip\r\n", "127.0.0.1\r\n"},
                         {"probe-port " + std::to_string(port) + "\r\n", "ok\r\n"}},
                        AF_INET);
    QVERIFY(slow.listening());
    brindle::doctor::DoctorConfig config = quickConfig(port);
    // Host and both ports point at the scripted server instead of the real one.
    config.master = {"127.0.0.1", slow.port(), slow.port()};
    CheckSetup dialog(nullptr, config);
    dialog.show();
    auto *copy = dialog.findChild<QPushButton *>("copyReportButton");
    QVERIFY(copy);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);
    QTRY_VERIFY_WITH_TIMEOUT(copy->isEnabled(), kRunCapMs);
    ticker.stop();
    // About fifty in the second the server waits; a blocked loop gets one.
    QVERIFY2(ticks >= 25, qPrintable(QString::number(ticks)));
    QVERIFY(slow.allMatched());
}

void CheckSetupTest::settingsNameTheMasterServerAndThePort() {
    // 5001 passes straight through as the port; the master server values come from the file init
    // wrote.
    const brindle::doctor::DoctorConfig config = CheckSetup::configFromSettings(5001);
    QCOMPARE(QString::fromStdString(config.master.host), QStringLiteral("127.0.0.1"));
    QCOMPARE(config.master.tcpPort, master_->tcpPort());
    QCOMPARE(config.master.udpPort, master_->udpPort());
    QCOMPARE(config.port, uint16_t{5001});
}

// The dialog goes while the checks wait: the port under test is free again
// at once.
void CheckSetupTest::closingWhileCheckingStopsEverything() {
    const uint16_t port = freeUdpPort();
    {
        CheckSetup dialog(nullptr, quickConfig(port));
        dialog.show();
        auto *close = dialog.findChild<QPushButton *>("closeButton");
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        // The dialog is hidden at once, and destroyed when this scope ends.
        QVERIFY(!dialog.isVisible());
    }
    // Binding the same port on every address succeeds only if the dialog let go of it.
    brindle::test::UdpTestSocket again("0.0.0.0", port);
    QVERIFY(again.isOpen());
}

QTEST_MAIN(CheckSetupTest)
#include "tst_checksetup.moc"

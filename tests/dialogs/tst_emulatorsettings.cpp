// The emulator dialog: the endpoint text its fields make, what OK and Cancel
// store, and the stored endpoint shown again.

#include <memory>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "dialogs/emulator_endpoint_text.h"
#include "dialogs/emulatorsettings.h"
#include "settings/settings.h"
#include "support/temp_working_dir.h"

class EmulatorSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fieldsMakeTheEndpointText_data();
    void fieldsMakeTheEndpointText();
    void okStoresTheEndpointAndEmptyPortRemovesIt();
    void fieldsThatMakeNoEndpointStoreNothing();
    void cancelStoresNothing();
    void reopeningShowsTheStoredEndpoint();

private:
    // Sets all three fields by object name, so each test states every field it depends on.
    void fill(EmulatorSettings &dialog, const QString &port, const QString &address,
              const QString &peer);
    std::unique_ptr<support::TempWorkingDir> workDir_;
};

void EmulatorSettingsTest::init() {
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
}

void EmulatorSettingsTest::cleanup() {
    workDir_.reset();
}

void EmulatorSettingsTest::fill(EmulatorSettings &dialog, const QString &port,
                                const QString &address, const QString &peer) {
    dialog.findChild<QLineEdit *>("port")->setText(port);
    dialog.findChild<QLineEdit *>("address")->setText(address);
    dialog.findChild<QLineEdit *>("peer")->setText(peer);
}

// valid false means endpointTextFrom gave no value; valid with empty text means no endpoint, which
// is what an empty port gives.
void EmulatorSettingsTest::fieldsMakeTheEndpointText_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");
    QTest::newRow("port only") << "9968"
                               << ""
                               << "" << true << "udp:9968";
    // Surrounding blanks are trimmed, so " 9968 " and an address of a single space give the same
    // text as the port alone.
    QTest::newRow("blanks around") << " 9968 "
                                   << " "
                                   << "" << true << "udp:9968";
    QTest::newRow("address") << "9968"
                             << "192.168.1.20"
                             << "" << true << "udp:192.168.1.20:9968";
    // A bare IPv6 address gets brackets, and a bracketed one is kept as is, so both give
    // "udp:[::1]:9968".
    QTest::newRow("ipv6 bare") << "9968"
                               << "::1"
                               << "" << true << "udp:[::1]:9968";
    QTest::newRow("ipv6 bracketed") << "9968"
                                    << "[::1]"
                                    << "" << true << "udp:[::1]:9968";
    QTest::newRow("peer") << "9968"
                          << "0.0.0.0"
                          << "192.168.1.30:9000" << true
                          << "udp:0.0.0.0:9968,peer=192.168.1.30:9000";
    // An empty port wins over everything else: address and peer are ignored rather than rejected.
    QTest::newRow("no port: no endpoint") << ""
                                          << "10.0.0.1"
                                          << "10.0.0.2:1" << true << "";
    // Only ports 1 to 65535 are valid, so 0 and 65536 fail.
    QTest::newRow("port zero") << "0"
                               << ""
                               << "" << false << "";
    QTest::newRow("port too large") << "65536"
                                    << ""
                                    << "" << false << "";
    QTest::newRow("port letters") << "ab"
                                  << ""
                                  << "" << false << "";
    // Only literal addresses are accepted, never host names.
    QTest::newRow("host name") << "9968"
                               << "localhost"
                               << "" << false << "";
    QTest::newRow("peer without port") << "9968"
                                       << ""
                                       << "127.0.0.1" << false << "";
    // A peer holding a comma would add a second option to the endpoint text, so it is rejected.
    QTest::newRow("second option smuggled") << "9968"
                                            << ""
                                            << "127.0.0.1:1,peer=127.0.0.1:2" << false << "";
    // An address with a character outside Latin-1 fails.
    QTest::newRow("not latin-1") << "9968" << QString::fromUtf8("\u0661.0.0.1") << "" << false
                                 << "";
}

void EmulatorSettingsTest::fieldsMakeTheEndpointText() {
    QFETCH(QString, port);
    QFETCH(QString, address);
    QFETCH(QString, peer);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    const std::optional<QString> made = endpointTextFrom({port, address, peer});
    QCOMPARE(made.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(*made, text);
    if (text.isEmpty())
        return;
    // What is stored reads back into fields that make the same text.
    QCOMPARE(*endpointTextFrom(endpointFieldsOf(text)), text);
}

void EmulatorSettingsTest::okStoresTheEndpointAndEmptyPortRemovesIt() {
    {
        EmulatorSettings dialog;
        dialog.show();
        fill(dialog, "9968", "", "127.0.0.1:9000");
        QTest::mouseClick(dialog.findChild<QPushButton *>("ok"), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    // No address was given, so the stored text has no address, only the port and the peer option.
    QCOMPARE(settings::emulatorEndpoint(), QString("udp:9968,peer=127.0.0.1:9000"));

    EmulatorSettings dialog;
    dialog.show();
    // OK with every field empty removes the stored endpoint, leaving it empty.
    fill(dialog, "", "", "");
    QTest::mouseClick(dialog.findChild<QPushButton *>("ok"), Qt::LeftButton);
    QCOMPARE(settings::emulatorEndpoint(), QString());
}

void EmulatorSettingsTest::fieldsThatMakeNoEndpointStoreNothing() {
    EmulatorSettings dialog;
    dialog.show();
    auto *error = dialog.findChild<QLabel *>("errorLabel");
    QVERIFY(error && !error->isVisible());
    // 70000 is above the port range: OK keeps the dialog open, shows the error, and never creates
    // the file.
    fill(dialog, "70000", "", "");
    QTest::mouseClick(dialog.findChild<QPushButton *>("ok"), Qt::LeftButton);
    QVERIFY(dialog.isVisible());
    QVERIFY(error->isVisible());
    QVERIFY(!workDir_->exists(settings::kFileName));
}

void EmulatorSettingsTest::cancelStoresNothing() {
    EmulatorSettings dialog;
    dialog.show();
    fill(dialog, "9968", "", "");
    QTest::mouseClick(dialog.findChild<QPushButton *>("cancel"), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    // Cancel writes nothing, so the settings file is never created.
    QVERIFY(!workDir_->exists(settings::kFileName));
}

void EmulatorSettingsTest::reopeningShowsTheStoredEndpoint() {
    // On reopening, the address field shows the IPv6 address without brackets while the peer field
    // keeps them.
    settings::storeEmulatorEndpoint("udp:[::1]:9968,peer=[::1]:9000");
    EmulatorSettings dialog;
    QCOMPARE(dialog.windowTitle(), QString("Emulator (UDP tunnel)"));
    QCOMPARE(dialog.findChild<QLineEdit *>("port")->text(), QString("9968"));
    QCOMPARE(dialog.findChild<QLineEdit *>("address")->text(), QString("::1"));
    QCOMPARE(dialog.findChild<QLineEdit *>("peer")->text(), QString("[::1]:9000"));
}

QTEST_MAIN(EmulatorSettingsTest)
#include "tst_emulatorsettings.moc"

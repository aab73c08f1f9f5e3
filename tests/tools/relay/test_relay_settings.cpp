// The settings of one headless run: command-line values stand in for the
// stored ones without ever being written, the channel check goes to the
// run's master server, and --settings points everything at another file.

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>

#include "relay_settings.h"
#include "settings/settings.h"
#include "settings_file_check.h"
#include "support/result_codes.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"

namespace brindle::relay {
namespace {

using support::ScriptedServer;

// Tests the settings of one headless relay run against an INI file that each test writes into its
// own temporary working directory. A test builds RelaySettings from SettingsOverrides, in the last
// group together with a settings::File returned by checkSettingsFile. It then reads values back
// and inspects the file through QSettings, either as a full key map or key by key, to show which
// writes reach disk. The channel tests put a ScriptedServer in place of the master server through
// the overrides and check both the request lines it received and the code stored afterwards.
// kStoredCode must match the code line in kStoredFile, because the expected requests are built
// from it.
const QString kStoredCode = QStringLiteral("00000000000000000000000000000000000000aa");
// The freshly stored channel code must have this form: exactly 40 lowercase hexadecimal digits.
const QRegularExpression kCodeForm(QStringLiteral("^[0-9a-f]{40}$"));

const QByteArray kStoredFile =
    "[General]\n"
    "ms_ip=stored.example\n"
    "ms_port_tcp=7001\n"
    "ms_port_udp=7002\n"
    "channel=#stored\n"
    "code=00000000000000000000000000000000000000aa\n"
    "nickname=storednick\n"
    "max_ping=300\n"
    "balanced_ping=false\n"
    "channel_hidden=false\n";

// Every key of the settings file with its text.
std::map<QString, QString> storedKeys() {
    // The relative file name resolves against the current directory, so the test's TempWorkingDir
    // decides which file is read. Values are flattened to text so that whole maps can be compared
    // before and after a write.
    QSettings file(settings::kFileName, QSettings::IniFormat);
    std::map<QString, QString> keys;
    for (const QString &key : file.allKeys())
        keys[key] = file.value(key).toString();
    return keys;
}

QString storedText(const char *key) {
    return QSettings(settings::kFileName, QSettings::IniFormat).value(key).toString();
}

TEST(RelaySettingsTest, StoredValuesWithoutOverrides) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ASSERT_TRUE(dir.writeFile(settings::kFileName, kStoredFile));
    // Braces are needed here: with parentheses, "run(SettingsOverrides())" would declare a
    // function instead of an object.
    const RelaySettings run{SettingsOverrides{}};
    EXPECT_EQ(run.masterHost(), "stored.example");
    EXPECT_EQ(run.masterUdpPort(), "7002");
    EXPECT_EQ(run.channel(), "#stored");
    EXPECT_EQ(run.nickname(), "storednick");
    EXPECT_EQ(run.maxPing(), 300u);
    EXPECT_FALSE(run.balancedPing());
    EXPECT_FALSE(run.channelHidden());
    EXPECT_EQ(run.masterEndpoint().host, "stored.example");
    EXPECT_EQ(run.masterEndpoint().tcpPort, "7001");
}

TEST(RelaySettingsTest, OverridesWinAndAreNeverWritten) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ASSERT_TRUE(dir.writeFile(settings::kFileName, kStoredFile));
    // This snapshot is taken before any write. At the end, the only allowed difference is the
    // last_nic key that the run writes itself.
    std::map<QString, QString> expected = storedKeys();
    SettingsOverrides overrides;
    overrides.masterHost = QStringLiteral("other.example");
    overrides.masterTcpPort = QStringLiteral("8001");
    overrides.masterUdpPort = QStringLiteral("8002");
    overrides.channel = QStringLiteral("#mine");
    overrides.nickname = QString();  // an empty nickname is a value too
    // Zero is a set override, and it beats the stored 300.
    overrides.maxPing = 0;
    overrides.balancedPing = true;
    overrides.channelHidden = true;
    // kStoredFile has no line for maxClients, so this value comes from the override alone.
    overrides.maxClients = 3;
    RelaySettings run(overrides);
    EXPECT_EQ(run.masterHost(), "other.example");
    EXPECT_EQ(run.masterUdpPort(), "8002");
    EXPECT_EQ(run.channel(), "#mine");
    EXPECT_EQ(run.nickname(), "");
    EXPECT_EQ(run.maxPing(), 0u);
    EXPECT_TRUE(run.balancedPing());
    EXPECT_TRUE(run.channelHidden());
    EXPECT_EQ(run.maxClients(), 3u);
    EXPECT_EQ(run.masterEndpoint().host, "other.example");
    EXPECT_EQ(run.masterEndpoint().tcpPort, "8001");
    // What the run writes goes to the file; nothing else does.
    run.storeLastNic(QStringLiteral("eth3"));
    expected[QStringLiteral("last_nic")] = QStringLiteral("eth3");
    EXPECT_EQ(storedKeys(), expected);
}

TEST(RelaySettingsTest, ChannelCheckUsesTheRunsChannelAndMasterServer) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ASSERT_TRUE(dir.writeFile(settings::kFileName, kStoredFile));
    // Each pair holds an expected request and the reply to it. The first expects the exact
    // verify-channel line and answers not-found. The second leaves its request empty because that
    // request carries the newly made code, which is checked afterwards through requests().
    ScriptedServer server(
        {{"verify-channel #mine " + kStoredCode.toStdString() + "\r\n", "not-found\r\n"},
         {"", "ok\r\n"}},
        AF_INET);
    SettingsOverrides overrides;
    overrides.masterHost = QString::fromLatin1(server.host());
    overrides.masterTcpPort = QString::fromStdString(server.portText());
    overrides.channel = QStringLiteral("#mine");
    RelaySettings run(overrides);

    // A not-found answer leads to a new code, a lease-channel request with it, and an ok reply,
    // which gives result code 0.
    EXPECT_EQ(support::code(run.ensureChannelLease()), 0);
    ASSERT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
    const QString code = storedText(settings::kCode);
    EXPECT_TRUE(kCodeForm.match(code).hasMatch()) << code.toStdString();
    EXPECT_NE(code, kStoredCode);
    EXPECT_EQ(server.requests().at(1), "lease-channel #mine " + code.toStdString() + "\r\n");
    // Only the code changed: the run's channel and server stay out of the file.
    EXPECT_EQ(storedText(settings::kChannel), "#stored");
    EXPECT_EQ(storedText(settings::kMasterHost), "stored.example");
}

TEST(RelaySettingsTest, TakenChannelStoresNothing) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ASSERT_TRUE(dir.writeFile(settings::kFileName, kStoredFile));
    ScriptedServer server({{"", "taken\r\n"}}, AF_INET);
    SettingsOverrides overrides;
    overrides.masterHost = QString::fromLatin1(server.host());
    overrides.masterTcpPort = QString::fromStdString(server.portText());
    RelaySettings run(overrides);

    // The answer "taken" gives result code 2 and leaves the file byte for byte as it was written,
    // with no new code stored.
    EXPECT_EQ(support::code(run.ensureChannelLease()), 2);
    ASSERT_TRUE(server.waitDone());
    // Without --channel the stored channel is the one checked.
    EXPECT_EQ(server.requests().at(0),
              "verify-channel #stored " + kStoredCode.toStdString() + "\r\n");
    EXPECT_EQ(dir.readFile(settings::kFileName), kStoredFile);
}

class SettingsFileTest : public ::testing::Test {
protected:
    // Entering the directory in SetUp makes each test's relative paths land in a directory of its
    // own.
    void SetUp() override { ASSERT_TRUE(dir_.entered()); }
    support::TempWorkingDir dir_;
};

TEST_F(SettingsFileTest, FileOfAnyNameIsReadAndWrittenInPlace) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("conf")));
    const QString file = dir_.filePath(QStringLiteral("conf/relay.ini"));
    ASSERT_TRUE(dir_.writeFile(QStringLiteral("conf/relay.ini"), "[General]\nnickname=far\n"));
    const QString before = QDir::currentPath();
    std::string error;
    // A path to any file name is accepted. The RelaySettings built with it reads and writes that
    // file without changing the current directory, and no file of the default name appears.
    const std::optional<settings::File> named = checkSettingsFile(file.toStdString(), error);
    ASSERT_TRUE(named) << error;
    RelaySettings run(SettingsOverrides{}, *named);
    EXPECT_EQ(run.nickname(), "far");
    run.storeLastNic(QStringLiteral("eth1"));
    EXPECT_EQ(QDir::currentPath(), before);
    EXPECT_TRUE(dir_.hasLine(QStringLiteral("conf/relay.ini"), "last_nic=eth1"));
    EXPECT_FALSE(dir_.exists(QString::fromLatin1(settings::kFileName)));
}

TEST_F(SettingsFileTest, MissingFileReadsAsDefaultsAndIsMadeOnAWrite) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("conf")));
    const QString file = dir_.filePath(QStringLiteral("conf/settings.ini"));
    std::string error;
    const std::optional<settings::File> named = checkSettingsFile(file.toStdString(), error);
    ASSERT_TRUE(named) << error;
    RelaySettings run(SettingsOverrides{}, *named);
    EXPECT_EQ(run.nickname(), "");
    // A write creates the missing file inside its existing directory.
    run.storeLastNic(QStringLiteral("*"));
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_FALSE(dir_.exists(QString::fromLatin1(settings::kFileName)));
}

TEST_F(SettingsFileTest, RefusesWhatCannotBeASettingsFile) {
    std::string error;
    // A path whose parent directory is missing is refused, and so is a path naming a directory.
    // The same error string is reused, and each refusal overwrites the message.
    EXPECT_FALSE(checkSettingsFile(dir_.filePath("missing/relay.ini").toStdString(), error));
    EXPECT_NE(error.find("no directory"), std::string::npos) << error;
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("adir")));
    EXPECT_FALSE(checkSettingsFile(dir_.filePath("adir").toStdString(), error));
    EXPECT_NE(error.find("is not a file"), std::string::npos) << error;
}

}  // namespace
}  // namespace brindle::relay

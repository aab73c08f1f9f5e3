// The Host settings save: what it stores, and what it asks the master server.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSettings>

#include "common/net/poll_runner.h"
#include "dialogs/host_settings_save.h"
#include "master/master_test_settings.h"
#include "settings/settings.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"

namespace {

using brindle::HostSettingsForm;
using brindle::HostSettingsSaveResult;
using support::ScriptedServer;
using Delivery = ScriptedServer::Delivery;

// Time limit passed to every save in this file; the cut-short test passes ten times this so the
// lease is still out while it polls.
constexpr std::chrono::milliseconds kShort{300};
// Code stored before every save: cases marked CodeAfter::Old expect it still there afterwards, and
// the verify request built by verifyOld carries it.
const QString kOldCode = QStringLiteral("00000000000000000000000000000000000000aa");
// A freshly made code must be exactly 40 lowercase hexadecimal characters, anchored at both ends
// so nothing else can surround it.
const QRegularExpression kCodeForm(QStringLiteral("^[0-9a-f]{40}$"));

// Whether a case expects kOldCode to survive the save or to be replaced by a newly made code.
enum class CodeAfter { Old, Fresh };

// One row of the table: the stored state before the save, the form's channel, the master server's
// exchanges in order, the expected result and the stored state after.
struct SaveCase {
    const char *name;
    const char *storedChannel;  // nullptr: none stored
    const char *formChannel;
    // Each exchange is one connection, because the test requires connections() to equal
    // script.size(); an empty script therefore means the save must not reach the server at all. An
    // empty expected request appears where the request would hold a code made during the save,
    // which can't be written in advance.
    std::vector<ScriptedServer::Exchange> script;
    bool serverDown;  // the form names a port where nothing listens
    HostSettingsSaveResult want;
    const char *channelAfter;  // nullptr: absent
    CodeAfter code;
};

// GoogleTest uses this overload to describe a parameter in failure output; printing only the name
// keeps those messages short.
void PrintTo(const SaveCase &c, std::ostream *os) {
    *os << c.name;
}

// Exact request expected when the stored channel is kept: channel, then kOldCode, ending in CRLF,
// e.g. "verify-channel #lan " followed by the old code.
std::string verifyOld(const char *channel) {
    return std::string("verify-channel ") + channel + " " + kOldCode.toStdString() + "\r\n";
}

class SaveFlow : public ::testing::TestWithParam<SaveCase> {};

// For each case: a fresh working directory, a scripted server, seeded settings, one save of the
// form, then checks on the server traffic and on what the settings file holds.
TEST_P(SaveFlow, StoresWhatTheOutcomeAllows) {
    const SaveCase &c = GetParam();
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    // IPv4 listener on loopback; its port goes into the form unless the case sets serverDown.
    ScriptedServer server(c.script, AF_INET);
    // The stored master server is dead: the requests must go to the one
    // entered in the form.
    support::pointAt(QStringLiteral("127.0.0.1"), QString::fromStdString(support::closedPort()));
    // A null storedChannel leaves the key out of the file altogether, which NoStoredChannelLeased
    // and NewChannelLeaseTooLong need.
    if (c.storedChannel)
        support::storeText(settings::kChannel, QString::fromLatin1(c.storedChannel));
    support::storeText(settings::kCode, kOldCode);
    // Snapshot taken before the save so the invalid-channel case can demand a byte-for-byte
    // identical file.
    const QByteArray before = dir.readFile(QStringLiteral("settings.ini"));

    HostSettingsForm form;
    form.channel = QString::fromLatin1(c.formChannel);
    form.masterHost = QStringLiteral("127.0.0.1");
    // With serverDown the form names a closed port, so such a case has an empty script and expects
    // zero connections.
    form.masterTcpPort =
        QString::fromStdString(c.serverDown ? support::closedPort() : server.portText());
    form.masterUdpPort = QStringLiteral("6000");
    form.balancePing = true;
    form.hideServer = true;
    form.maxPing = 321;
    form.portMapping = false;

    EXPECT_EQ(brindle::saveHostSettings(form, kShort), c.want);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
    // For example SameChannelForgottenLeasedAgain expects two connections: the verify, then a
    // lease after the "not-found" reply.
    EXPECT_EQ(server.connections(), static_cast<int>(c.script.size()));

    const QByteArray file = dir.readFile(QStringLiteral("settings.ini"));
    // A rejected channel writes nothing, not even the master server fields and host options that
    // every other outcome stores.
    if (c.want == HostSettingsSaveResult::InvalidChannel) {
        EXPECT_EQ(file, before);
        return;
    }
    // The master server fields and host options stand whatever happened.
    const QString ini = QStringLiteral("settings.ini");
    // The whole file is printed on failure so a missing line can be seen in context.
    EXPECT_TRUE(dir.hasLine(ini, "ms_ip=127.0.0.1")) << file.toStdString();
    EXPECT_TRUE(dir.hasLine(ini, "ms_port_tcp=" + form.masterTcpPort.toLatin1()));
    EXPECT_TRUE(dir.hasLine(ini, "ms_port_udp=6000"));
    EXPECT_TRUE(dir.hasLine(ini, "balanced_ping=true"));
    EXPECT_TRUE(dir.hasLine(ini, "channel_hidden=true"));
    EXPECT_TRUE(dir.hasLine(ini, "max_ping=321"));
    EXPECT_TRUE(dir.hasLine(ini, "port_mapping=false"));

    // Read back through QSettings so an absent key can be told apart from one stored empty.
    QSettings stored(settings::kFileName, QSettings::IniFormat);
    if (c.channelAfter)
        EXPECT_EQ(stored.value(settings::kChannel).toString(), QString::fromLatin1(c.channelAfter));
    else
        EXPECT_FALSE(stored.contains(settings::kChannel));
    const QString code = stored.value(settings::kCode).toString();
    // With the old code kept there is no lease to check, so the case ends here.
    if (c.code == CodeAfter::Old) {
        EXPECT_EQ(code, kOldCode);
        return;
    }
    // A fresh code must be well formed, differ from kOldCode, be the code the last request leased,
    // and be written to the file.
    EXPECT_TRUE(kCodeForm.match(code).hasMatch()) << code.toStdString();
    EXPECT_NE(code, kOldCode);
    // back() is the last request: in SameChannelForgottenLeasedAgain the verify comes first and
    // the lease second, so only the lease is compared here.
    EXPECT_EQ(server.requests().back(),
              "lease-channel " + std::string(c.formChannel) + " " + code.toStdString() + "\r\n");
    EXPECT_TRUE(dir.hasLine(ini, "code=" + code.toLatin1()));
}

// Reading the table: a refused, silent, cut or oversized reply keeps "#lan" and kOldCode;
// CaseCountsAsNewChannel shows "#Lan" and "#lan" compare as different, so a lease runs instead of
// a verify; its "ok\n" reply without CR still counts; NewChannelLeased shows any reply to a lease
// but "taken" or a failure ends in Saved. Each instance is named after its case name, so the names
// must stay valid test identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, SaveFlow,
    ::testing::Values(SaveCase{"EmptyChannelRemovesItKeepsCode",
                               "#lan",
                               "",
                               {},
                               false,
                               HostSettingsSaveResult::Saved,
                               nullptr,
                               CodeAfter::Old},
                      SaveCase{"ChannelWithoutHash",
                               "#lan",
                               "lan",
                               {},
                               false,
                               HostSettingsSaveResult::InvalidChannel,
                               "#lan",
                               CodeAfter::Old},
                      SaveCase{"SameChannelConfirmed",
                               "#lan",
                               "#lan",
                               {{verifyOld("#lan"), "ok\r\n"}},
                               false,
                               HostSettingsSaveResult::Saved,
                               "#lan",
                               CodeAfter::Old},
                      SaveCase{"SameChannelForgottenLeasedAgain",
                               "#lan",
                               "#lan",
                               {{verifyOld("#lan"), "not-found\r\n"}, {"", "ok\r\n"}},
                               false,
                               HostSettingsSaveResult::Saved,
                               "#lan",
                               CodeAfter::Fresh},
                      SaveCase{"SameChannelTaken",
                               "#lan",
                               "#lan",
                               {{verifyOld("#lan"), "taken\r\n"}},
                               false,
                               HostSettingsSaveResult::ChannelTaken,
                               "#lan",
                               CodeAfter::Old},
                      SaveCase{"SameChannelVerifyTooLong",
                               "#lan",
                               "#lan",
                               {{verifyOld("#lan"), std::string(511, 'x')}},
                               false,
                               HostSettingsSaveResult::ReplyTooLong,
                               "#lan",
                               CodeAfter::Old},
                      SaveCase{"SameChannelVerifyCut",
                               "#lan",
                               "#lan",
                               {{verifyOld("#lan"), "ok", Delivery::CloseEarly}},
                               false,
                               HostSettingsSaveResult::MasterUnreachable,
                               "#lan",
                               CodeAfter::Old},
                      SaveCase{"NewChannelLeased",
                               "#lan",
                               "#new",
                               {{"", "anything\r\n"}},
                               false,
                               HostSettingsSaveResult::Saved,
                               "#new",
                               CodeAfter::Fresh},
                      SaveCase{"CaseCountsAsNewChannel",
                               "#Lan",
                               "#lan",
                               {{"", "ok\n"}},
                               false,
                               HostSettingsSaveResult::Saved,
                               "#lan",
                               CodeAfter::Fresh},
                      SaveCase{"NoStoredChannelLeased",
                               nullptr,
                               "#lan",
                               {{"", "ok\r\n"}},
                               false,
                               HostSettingsSaveResult::Saved,
                               "#lan",
                               CodeAfter::Fresh},
                      SaveCase{"NewChannelTaken",
                               "#lan",
                               "#new",
                               {{"", "taken\r\n"}},
                               false,
                               HostSettingsSaveResult::ChannelTaken,
                               "#lan",
                               CodeAfter::Old},
                      SaveCase{"NewChannelLeaseSilent",
                               "#lan",
                               "#new",
                               {{"", "", Delivery::Silent}},
                               false,
                               HostSettingsSaveResult::MasterUnreachable,
                               "#lan",
                               CodeAfter::Old},
                      SaveCase{"NewChannelLeaseTooLong",
                               nullptr,
                               "#new",
                               {{"", std::string(700, 'x')}},
                               false,
                               HostSettingsSaveResult::ReplyTooLong,
                               nullptr,
                               CodeAfter::Old},
                      SaveCase{"ServerDown",
                               "#lan",
                               "#new",
                               {},
                               true,
                               HostSettingsSaveResult::MasterUnreachable,
                               "#lan",
                               CodeAfter::Old}),
    [](const ::testing::TestParamInfo<SaveCase> &info) { return info.param.name; });

// An untouched form is still saved, and its empty texts are written as empty values rather than
// skipped.
TEST(SaveFlowFields, EmptyFieldsAreStoredAsEmptyText) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    HostSettingsForm form;  // every text empty, options at their defaults
    // Empty channel: nothing to verify or lease, so no master server is contacted even though no
    // port is set.
    EXPECT_EQ(brindle::saveHostSettings(form, kShort), HostSettingsSaveResult::Saved);
    // An empty master server from now on overrides the built-in default.
    EXPECT_EQ(settings::masterHost(), QString());
    EXPECT_EQ(settings::masterTcpPort(), QString());
    // The untouched form's maxPing comes back as 500, both through settings and as max_ping=500 in
    // the file.
    EXPECT_EQ(settings::maxPing(), 500u);
    EXPECT_FALSE(settings::balancedPing());
    const QString ini = QStringLiteral("settings.ini");
    EXPECT_TRUE(dir.hasLine(ini, "ms_ip=")) << dir.readFile(ini).toStdString();
    EXPECT_TRUE(dir.hasLine(ini, "balanced_ping=false"));
    EXPECT_TRUE(dir.hasLine(ini, "max_ping=500"));
    // No code existed and no lease ran, so no code line may appear.
    EXPECT_FALSE(dir.readFile(ini).contains("code="));
}

// The dialog closed while its lease was out: the code that lease carried is
// kept as pending, nothing else changes, and the next save leases under it.
TEST(SaveCutShort, LeavesTheLeasedCodePendingAndTheNextSaveUsesIt) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    support::storeText(settings::kCode, kOldCode);
    HostSettingsForm form;
    form.channel = QStringLiteral("#new");
    form.masterHost = QStringLiteral("127.0.0.1");
    form.masterUdpPort = QStringLiteral("6000");
    QString pending;
    {
        ScriptedServer silent({{"", "", Delivery::Silent}}, AF_INET);
        form.masterTcpPort = QString::fromStdString(silent.portText());
        // Driven by hand rather than through saveHostSettings, so the test can stop it mid-lease;
        // the longer limit keeps it from expiring while the loop below polls.
        brindle::HostSettingsSave save(kShort * 10);
        save.start(form, brindle::steadyClock().now());
        // Real-time cap of five seconds so the loop ends even if the request never arrives.
        const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Each runOnce gives the save up to 20 ms to advance until the silent server has received
        // the lease.
        while (silent.requests().empty() && std::chrono::steady_clock::now() < cap)
            brindle::net::runOnce(save, std::chrono::milliseconds(20), brindle::steadyClock());
        ASSERT_EQ(silent.requests().size(), 1u);
        // The silent server never replies, so the save is still waiting when the scope ends and
        // destroys it.
        EXPECT_FALSE(save.finished());
        // The pending code is already stored while the lease is out, and it is the same code the
        // lease carried.
        pending = settings::pendingCode();
        EXPECT_TRUE(kCodeForm.match(pending).hasMatch()) << pending.toStdString();
        EXPECT_EQ(silent.requests().front(),
                  "lease-channel #new " + pending.toStdString() + "\r\n");
    }
    // Outside the scope: the lease never finished, so the stored code is the old one and no
    // channel was stored.
    EXPECT_EQ(settings::code(), kOldCode);
    EXPECT_TRUE(settings::channel().isEmpty());

    // The expected request is exact: the next save must lease under the pending code instead of
    // making a new one.
    ScriptedServer server({{"lease-channel #new " + pending.toStdString() + "\r\n", "ok\r\n"}},
                          AF_INET);
    form.masterTcpPort = QString::fromStdString(server.portText());
    EXPECT_EQ(brindle::saveHostSettings(form, kShort), HostSettingsSaveResult::Saved);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
    // Success promotes the pending code to the stored code, stores the channel, and clears
    // pending.
    EXPECT_EQ(settings::channel(), QStringLiteral("#new"));
    EXPECT_EQ(settings::code(), pending);
    EXPECT_TRUE(settings::pendingCode().isEmpty());
}

}  // namespace

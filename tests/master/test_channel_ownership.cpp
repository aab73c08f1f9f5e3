// The ownership code and the lease check made before hosting.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#include "common/net/poll_runner.h"
#include "master/channel_ownership.h"
#include "master_test_settings.h"
#include "settings/settings.h"
#include "support/result_codes.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"

namespace {

using support::ScriptedServer;
using Delivery = ScriptedServer::Delivery;

constexpr std::chrono::milliseconds kShort{300};
const QString kOldCode = QStringLiteral("00000000000000000000000000000000000000aa");
const QRegularExpression kCodeForm(QStringLiteral("^[0-9a-f]{40}$"));

// Anyone who knows roughly when a code was made must not be able to work it
// out: codes made together differ, and none is the SHA-1 of a second near
// now, which is how codes used to be made.
TEST(ChannelCode, IsFortyLowerCaseHexDigitsThatNobodyCanWorkOut) {
    constexpr int kCodes = 20;
    constexpr qint64 kWindowSeconds = 3600;
    QSet<QString> codes;
    for (int i = 0; i < kCodes; ++i) {
        const QString code = brindle::makeChannelCode();
        EXPECT_TRUE(kCodeForm.match(code).hasMatch()) << code.toStdString();
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), kCodes);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (qint64 second = now - kWindowSeconds; second <= now + kWindowSeconds; ++second) {
        const QString clockCode = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::number(second), QCryptographicHash::Sha1).toHex());
        ASSERT_FALSE(codes.contains(clockCode)) << "made from the clock at " << second;
    }
}

enum class CodeAfter { Unchanged, Fresh };

struct EnsureCase {
    const char *name;
    QString storedCode;  // empty: none stored
    std::vector<ScriptedServer::Exchange> script;
    int want;
    CodeAfter code;
};

void PrintTo(const EnsureCase &c, std::ostream *os) {
    *os << c.name;
}

std::string verifyLine(const QString &code) {
    return "verify-channel #lan " + code.toStdString() + "\r\n";
}

class EnsureLease : public ::testing::TestWithParam<EnsureCase> {};

TEST_P(EnsureLease, StoresACodeOnlyAfterASuccessfulLease) {
    const EnsureCase &c = GetParam();
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ScriptedServer server(c.script, AF_INET);
    support::pointAt(server);
    support::storeText(settings::kChannel, QStringLiteral("#lan"));
    if (!c.storedCode.isEmpty())
        support::storeText(settings::kCode, c.storedCode);

    EXPECT_EQ(support::code(brindle::ensureChannelLease(kShort)), c.want);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
    EXPECT_EQ(server.connections(), static_cast<int>(c.script.size()));

    const QByteArray file = dir.readFile(QStringLiteral("settings.ini"));
    EXPECT_EQ(settings::channel(), QStringLiteral("#lan"));
    if (c.code == CodeAfter::Unchanged) {
        EXPECT_EQ(settings::code(), c.storedCode);
        if (c.storedCode.isEmpty()) {
            EXPECT_FALSE(file.contains("code=")) << file.toStdString();
        }
        return;
    }
    const QString code = settings::code();
    EXPECT_TRUE(kCodeForm.match(code).hasMatch()) << code.toStdString();
    EXPECT_NE(code, c.storedCode);
    // The code stored is the one leased, and it is on disk already.
    EXPECT_EQ(server.requests().back(), "lease-channel #lan " + code.toStdString() + "\r\n");
    EXPECT_TRUE(dir.hasLine(QStringLiteral("settings.ini"), "code=" + code.toLatin1()))
        << file.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnsureLease,
    ::testing::Values(
        EnsureCase{"NoCodeNotFoundThenLeased",
                   QString(),
                   {{verifyLine(QString()), "not-found\r\n"}, {"", "ok\r\n"}},
                   0,
                   CodeAfter::Fresh},
        EnsureCase{"NoCodeTaken",
                   QString(),
                   {{verifyLine(QString()), "taken\r\n"}},
                   2,
                   CodeAfter::Unchanged},
        EnsureCase{
            "Confirmed", kOldCode, {{verifyLine(kOldCode), "yes\r\n"}}, 0, CodeAfter::Unchanged},
        EnsureCase{"NotFoundThenLeased",
                   kOldCode,
                   {{verifyLine(kOldCode), "not-found\n"}, {"", "\n"}},
                   0,
                   CodeAfter::Fresh},
        EnsureCase{"NotFoundThenTaken",
                   kOldCode,
                   {{verifyLine(kOldCode), "not-found\r\n"}, {"", "taken\r\n"}},
                   2,
                   CodeAfter::Unchanged},
        EnsureCase{"VerifyUnreachable",
                   kOldCode,
                   {{verifyLine(kOldCode), "not-fo", Delivery::CloseEarly}},
                   4,
                   CodeAfter::Unchanged},
        EnsureCase{"VerifyTooLong",
                   kOldCode,
                   {{verifyLine(kOldCode), std::string(600, 'x')}},
                   5,
                   CodeAfter::Unchanged},
        EnsureCase{"LeaseUnreachable",
                   kOldCode,
                   {{verifyLine(kOldCode), "not-found\r\n"}, {"", "", Delivery::Silent}},
                   4,
                   CodeAfter::Unchanged},
        EnsureCase{"LeaseTooLong",
                   kOldCode,
                   {{verifyLine(kOldCode), "not-found\r\n"}, {"", std::string(511, 'x')}},
                   5,
                   CodeAfter::Unchanged}),
    [](const ::testing::TestParamInfo<EnsureCase> &info) { return info.param.name; });

TEST(EnsureLeaseWithoutServer, ChangesNothing) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    support::pointAt(QStringLiteral("127.0.0.1"), QString::fromStdString(support::closedPort()));
    support::storeText(settings::kChannel, QStringLiteral("#lan"));
    support::storeText(settings::kCode, kOldCode);
    const QByteArray before = dir.readFile(QStringLiteral("settings.ini"));
    EXPECT_EQ(support::code(brindle::ensureChannelLease(kShort)), 4);
    EXPECT_EQ(dir.readFile(QStringLiteral("settings.ini")), before);
}

// Runs task until server has seen count requests (or a few seconds passed).
void runUntilRequests(brindle::net::PollTask &task, const ScriptedServer &server, size_t count) {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.requests().size() < count && !task.finished() &&
           std::chrono::steady_clock::now() < cap)
        brindle::net::runOnce(task, std::chrono::milliseconds(20), brindle::steadyClock());
}

std::string leaseLine(const QString &code) {
    return "lease-channel #lan " + code.toStdString() + "\r\n";
}

// A lease that went out and was never answered (the run was stopped) may
// still have been granted: its code is kept as pending, and the next check
// finds the channel held under it and makes it the code.
TEST(InterruptedLease, KeepsItsCodeAndTheNextCheckClaimsTheChannelWithIt) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    support::storeText(settings::kChannel, QStringLiteral("#lan"));
    support::storeText(settings::kCode, kOldCode);
    QString pending;
    {
        ScriptedServer server({{verifyLine(kOldCode), "not-found\r\n"}, {"", "", Delivery::Silent}},
                              AF_INET);
        support::pointAt(server);
        std::unique_ptr<brindle::ChannelLease> lease =
            brindle::channelLeaseFromSettings(kShort * 10);
        lease->start(brindle::steadyClock().now());
        runUntilRequests(*lease, server, 2);
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_FALSE(lease->finished());
        pending = settings::pendingCode();
        EXPECT_TRUE(kCodeForm.match(pending).hasMatch()) << pending.toStdString();
        EXPECT_EQ(server.requests().back(), leaseLine(pending));
        lease.reset();  // Stop
    }
    EXPECT_EQ(settings::code(), kOldCode);

    ScriptedServer server({{verifyLine(kOldCode), "taken\r\n"}, {verifyLine(pending), "ok\r\n"}},
                          AF_INET);
    support::pointAt(server);
    EXPECT_EQ(support::code(brindle::ensureChannelLease(kShort)), 0);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
    EXPECT_EQ(settings::code(), pending);
    EXPECT_TRUE(settings::pendingCode().isEmpty());
}

struct PendingCase {
    const char *name;
    std::string leaseReply;
    int want;
    bool pendingBecomesCode;
    bool pendingKept;
};

void PrintTo(const PendingCase &c, std::ostream *os) {
    *os << c.name;
}

class PendingLease : public ::testing::TestWithParam<PendingCase> {};

// A lease carries the pending code rather than a fresh one, so that a lease
// granted unanswered is asked for again under the code that holds it.
TEST_P(PendingLease, IsLeasedAgainUnderThePendingCode) {
    const PendingCase &c = GetParam();
    const QString pending = QStringLiteral("11111111111111111111111111111111111111bb");
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    support::storeText(settings::kChannel, QStringLiteral("#lan"));
    support::storeText(settings::kCode, kOldCode);
    support::storeText(settings::kPendingCode, pending);
    ScriptedServer server(
        {{verifyLine(kOldCode), "not-found\r\n"}, {leaseLine(pending), c.leaseReply}}, AF_INET);
    support::pointAt(server);
    EXPECT_EQ(support::code(brindle::ensureChannelLease(kShort)), c.want);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.allMatched());
    EXPECT_EQ(settings::code(), c.pendingBecomesCode ? pending : kOldCode);
    EXPECT_EQ(settings::pendingCode(), c.pendingKept ? pending : QString());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingLease,
    ::testing::Values(PendingCase{"Leased", "ok\r\n", 0, true, false},
                      PendingCase{"TakenDropsIt", "taken\r\n", 2, false, false},
                      PendingCase{"UnansweredKeepsIt", "ok", 4, false, true}),
    [](const ::testing::TestParamInfo<PendingCase> &info) { return info.param.name; });

}  // namespace

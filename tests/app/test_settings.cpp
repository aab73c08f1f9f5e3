// The settings file: keys, stored types, defaults and conversions.

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QByteArray>
#include <QSettings>
#include <QString>

#include "settings/settings.h"
#include "support/temp_working_dir.h"

namespace {

// Each test writes this name inside a fresh temporary working directory and expects the settings
// functions to read and write it there.
const QString kIni = QStringLiteral("settings.ini");

// Every getter is called before anything is stored, and then the file is checked to be absent:
// reading with no file must give the defaults and must not create one. The two masterHost checks
// tie the literal default to defaultMasterHost().
TEST(Settings, MissingFileReadsDefaultsAndCreatesNothing) {
    support::TempWorkingDir dir;
    // The test stops if the directory could not be entered, so nothing reads or writes a settings
    // file outside it.
    ASSERT_TRUE(dir.entered());
    EXPECT_EQ(settings::lastNic(), QString());
    EXPECT_FALSE(settings::nicknameSet());
    EXPECT_EQ(settings::nickname(), QString());
    EXPECT_EQ(settings::channel(), QString());
    EXPECT_EQ(settings::code(), QString());
    EXPECT_EQ(settings::masterHost(), QStringLiteral("master.brindle.invalid"));
    EXPECT_EQ(settings::masterHost(), settings::defaultMasterHost());
    EXPECT_EQ(settings::masterTcpPort(), QStringLiteral("5555"));
    EXPECT_EQ(settings::masterUdpPort(), QStringLiteral("5555"));
    EXPECT_FALSE(settings::balancedPing());
    EXPECT_EQ(settings::maxPing(), 500u);
    EXPECT_FALSE(settings::channelHidden());
    EXPECT_FALSE(dir.exists(kIni));
}

// One table row holds the raw bytes written as the file, a reader that turns one setting into
// text, and the text expected.
struct ReadCase {
    const char *name;
    QByteArray file;
    // Settings that are not strings are turned into text by the helpers below, so every row
    // compares QStrings.
    std::function<QString()> read;
    QString want;
};

// Failure output names a row by its name instead of printing its bytes.
void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadFromFile : public ::testing::TestWithParam<ReadCase> {};

// Each row gets its own directory, so no row sees a file written by another.
TEST_P(ReadFromFile, ConvertsAsStored) {
    const ReadCase &c = GetParam();
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ASSERT_TRUE(dir.writeFile(kIni, c.file));
    EXPECT_EQ(c.read(), c.want);
}

// maxPing() is an unsigned number; it is printed as text so it fits the table's string comparison.
QString maxPing() {
    return QString::number(settings::maxPing());
}

QString balanced() {
    return settings::balancedPing() ? QStringLiteral("true") : QStringLiteral("false");
}

QString hidden() {
    return settings::channelHidden() ? QStringLiteral("true") : QStringLiteral("false");
}

// In these rows, a max_ping of text or a negative number reads as 0, not as the 500 default. A key
// under another section is ignored and gives 500, while a key before any section line counts as
// General and gives 42. An empty ms_ip is kept empty rather than replaced by the default. Doubled
// backslashes in the file read back as single ones. Garbage or NUL bytes must still read; the NUL
// row checks only a bound on the nickname's length.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadFromFile,
    ::testing::Values(
        ReadCase{"MaxPingAboveDialogRange", "[General]\nmax_ping=900\n", maxPing, "900"},
        ReadCase{"MaxPingZero", "[General]\nmax_ping=0\n", maxPing, "0"},
        ReadCase{"MaxPingText", "[General]\nmax_ping=fast\n", maxPing, "0"},
        ReadCase{"MaxPingNegative", "[General]\nmax_ping=-5\n", maxPing, "0"},
        ReadCase{"MaxPingOtherSection", "[Other]\nmax_ping=42\n", maxPing, "500"},
        ReadCase{"MaxPingNoSectionLine", "max_ping=42\n", maxPing, "42"},
        ReadCase{"EmptyHostOverridesDefault", "[General]\nms_ip=\n",
                 [] { return settings::masterHost(); }, ""},
        ReadCase{"HostAsStored", "[General]\nms_ip=192.0.2.5\n",
                 [] { return settings::masterHost(); }, "192.0.2.5"},
        ReadCase{"PortTextUnchecked", "[General]\nms_port_tcp=abc\n",
                 [] { return settings::masterTcpPort(); }, "abc"},
        ReadCase{"UdpPortDefault", "[General]\nms_port_tcp=1\n",
                 [] { return settings::masterUdpPort(); }, "5555"},
        ReadCase{"BalancedTrue", "[General]\nbalanced_ping=true\n", balanced, "true"},
        ReadCase{"BalancedFalse", "[General]\nbalanced_ping=false\n", balanced, "false"},
        ReadCase{"HiddenTrue", "[General]\nchannel_hidden=true\n", hidden, "true"},
        ReadCase{"ChannelWithHash", "[General]\nchannel=#lan\n", [] { return settings::channel(); },
                 "#lan"},
        ReadCase{"LastNicDeviceName", "[General]\nlast_nic=\\\\Device\\\\NPF_{1A}\n",
                 [] { return settings::lastNic(); }, "\\Device\\NPF_{1A}"},
        ReadCase{"LastNicEndpointWithPeerUnquoted",
                 "[General]\nlast_nic=udp:9968,peer=127.0.0.1:9969\n",
                 [] { return settings::lastNic(); }, "udp:9968,peer=127.0.0.1:9969"},
        ReadCase{"EmulatorEndpointUnquoted",
                 "[General]\nemulator_endpoint=udp:9968,peer=127.0.0.1:9969\n",
                 [] { return settings::emulatorEndpoint(); }, "udp:9968,peer=127.0.0.1:9969"},
        ReadCase{"EmulatorEndpointAbsent", "[General]\n",
                 [] { return settings::emulatorEndpoint(); }, ""},
        ReadCase{"GarbageReadsDefaults", QByteArray("\x00\xff[\x01=\n=\n\x80\x80", 10),
                 [] { return settings::masterTcpPort(); }, "5555"},
        ReadCase{"NulInValue", QByteArray("[General]\nnickname=ab\x00\x63\n", 24),
                 [] { return QString::number(settings::nickname().size() <= 4); }, "1"}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

// Values written through the store functions are checked in the raw file. An empty nickname
// becomes an empty "nickname=" line, the flag is written as "true", and "*" is written unquoted.
TEST(Settings, WritesStoreTheTableTypes) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    settings::storeNickname(QString());
    settings::storeNicknameSet(true);
    settings::storeLastNic(QStringLiteral("*"));

    // If the line is missing, the whole file is printed to show what was written instead.
    EXPECT_TRUE(dir.hasLine(kIni, "nickname=")) << dir.readFile(kIni).toStdString();
    EXPECT_TRUE(dir.hasLine(kIni, "nickname_set=true"));
    EXPECT_TRUE(dir.hasLine(kIni, "last_nic=*"));
    // A nickname saved empty is present and read as empty.
    QSettings file(settings::kFileName, QSettings::IniFormat);
    // The key is present although its value is empty, so the file tells an empty nickname apart
    // from none, while nickname() still returns an empty string.
    EXPECT_TRUE(file.contains(settings::kNickname));
    EXPECT_EQ(settings::nickname(), QString());
    EXPECT_TRUE(settings::nicknameSet());
}

// The file holds the channel ownership code. Whatever the umask, no other
// user may read it: a new file is owner-only from its first write, and one
// left readable is tightened when next written.
TEST(Settings, FileIsOwnerOnlyWhenCreatedAndTightenedWhenNextWritten) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    // This umask alone would make new files 0644, so a 0600 result shows that the store functions
    // set the mode themselves.
    const mode_t oldMask = umask(022);
    // It keeps only the permission bits. A failed stat gives 07777, which never equals 0600, so a
    // missing file fails the check.
    const auto modeOf = [&dir] {
        struct stat status {};
        return ::stat(dir.filePath(kIni).toLocal8Bit().constData(), &status) == 0
                   ? status.st_mode & 07777
                   : 07777;
    };
    // This is the first write, and it creates the file.
    settings::storeCode(QString(40, QLatin1Char('a')));
    EXPECT_EQ(modeOf(), 0600u);

    // The file is loosened by hand, and each of the next two store calls, on different keys, must
    // bring it back to 0600.
    ASSERT_EQ(::chmod(dir.filePath(kIni).toLocal8Bit().constData(), 0644), 0);
    settings::storeNickname(QStringLiteral("Sam"));
    EXPECT_EQ(modeOf(), 0600u);
    ASSERT_EQ(::chmod(dir.filePath(kIni).toLocal8Bit().constData(), 0664), 0);
    settings::storeChannelAndCode(QStringLiteral("#lan"), QString(40, QLatin1Char('b')));
    EXPECT_EQ(modeOf(), 0600u);
    // The combined store also replaced the code, and the new value is read back here.
    EXPECT_EQ(settings::code(), QString(40, QLatin1Char('b')));
    umask(oldMask);
}

// Each text is stored under three keys and read back before the next text overwrites it. The texts
// hold characters that INI files treat specially: backslashes, braces, semicolons, commas, equals
// signs, a hash, quotes, outer spaces, a leading @, brackets and colons. One text also has a
// non-ASCII letter.
TEST(Settings, TextsSurviveTheRoundTrip) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    const QString texts[] = {
        QStringLiteral("Zo\u00eb"),
        QStringLiteral("\\Device\\NPF_{4D36E972-E325-11CE}"),
        QStringLiteral("a;b,c=d #e \"quoted\""),
        QStringLiteral("  padded  "),
        QStringLiteral("@special"),
        QStringLiteral("udp:[::1]:9968,peer=[::1]:9000"),
    };
    for (const QString &text : texts) {
        settings::storeNickname(text);
        settings::storeLastNic(text);
        settings::storeEmulatorEndpoint(text);
        EXPECT_EQ(settings::nickname(), text);
        EXPECT_EQ(settings::lastNic(), text);
        EXPECT_EQ(settings::emulatorEndpoint(), text);
    }
}

// The file is written by hand with every key spelled as it appears on disk. A key whose name
// changed would read back its default here and fail.
TEST(Settings, KeyNamesAreTheFileFormat) {
    support::TempWorkingDir dir;
    ASSERT_TRUE(dir.entered());
    ASSERT_TRUE(dir.writeFile(kIni,
                              "[General]\n"
                              "last_nic=eth1\n"
                              "nickname_set=true\n"
                              "nickname=bob\n"
                              "channel=#lan\n"
                              "code=0123456789abcdef0123456789abcdef01234567\n"
                              "ms_ip=198.51.100.9\n"
                              "ms_port_tcp=7001\n"
                              "ms_port_udp=7002\n"
                              "balanced_ping=true\n"
                              "max_ping=250\n"
                              "channel_hidden=true\n"));
    EXPECT_EQ(settings::lastNic(), QStringLiteral("eth1"));
    EXPECT_TRUE(settings::nicknameSet());
    EXPECT_EQ(settings::nickname(), QStringLiteral("bob"));
    EXPECT_EQ(settings::channel(), QStringLiteral("#lan"));
    EXPECT_EQ(settings::code(), QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_EQ(settings::masterHost(), QStringLiteral("198.51.100.9"));
    EXPECT_EQ(settings::masterTcpPort(), QStringLiteral("7001"));
    EXPECT_EQ(settings::masterUdpPort(), QStringLiteral("7002"));
    EXPECT_TRUE(settings::balancedPing());
    EXPECT_EQ(settings::maxPing(), 250u);
    EXPECT_TRUE(settings::channelHidden());
}

}  // namespace

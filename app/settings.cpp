/*
 * Each getter reads one key through read, converting it to its type and using a fallback where one
 * is given. Each setter writes one key through write. The two NIC setters open the file themselves
 * so they can flush at once, and the geometry setter opens it once to write two keys. The key-file
 * paths are fixed names, not stored values.
 */
#include "app/settings.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace settings {

namespace {

// A missing key yields the fallback; with no fallback the invalid QVariant converts to an empty
// string, false or 0.
QVariant read(const char *key, const QVariant &fallback = QVariant())
{
    QSettings file(kFileName, QSettings::IniFormat);
    return file.value(key, fallback);
}

void write(const char *key, const QVariant &value)
{
    QSettings file(kFileName, QSettings::IniFormat);
    file.setValue(key, value);
}

}  // namespace

QString lastNic()
{
    // An emulator endpoint's ",peer=" written by hand, unquoted, reads as a
    // list.
    return read(kLastNic).toStringList().join(QLatin1Char(','));
}

void storeLastNic(const QString &nic)
{
    QSettings file(kFileName, QSettings::IniFormat);
    file.setValue(kLastNic, nic);
    // sync writes the value to disk before returning instead of when the QSettings object is
    // destroyed.
    file.sync();
}

bool nicknameSet()
{
    return read(kNicknameSet).toBool();
}

void storeNicknameSet(bool set)
{
    write(kNicknameSet, set);
}

QString emulatorEndpoint()
{
    // ",peer=" makes an unquoted value read as a list; the text is whole.
    return read(kEmulatorEndpoint).toStringList().join(QLatin1Char(','));
}

void storeEmulatorEndpoint(const QString &endpoint)
{
    write(kEmulatorEndpoint, endpoint);
}

QString nickname()
{
    return read(kNickname).toString();
}

void storeNickname(const QString &nickname)
{
    write(kNickname, nickname);
}

QString channel()
{
    return read(kChannel).toString();
}

QString code()
{
    return read(kCode).toString();
}

QString masterHost()
{
    // Without ms_ip the build-time default host is used.
    return read(kMasterHost, defaultMasterHost()).toString();
}

QString masterTcpPort()
{
    // The port is kept as text, so a stored value comes back as written, not parsed as a number.
    return read(kMasterTcpPort, QString::fromLatin1(kDefaultMasterPort)).toString();
}

QString masterUdpPort()
{
    return read(kMasterUdpPort, QString::fromLatin1(kDefaultMasterPort)).toString();
}

bool balancedPing()
{
    return read(kBalancedPing, false).toBool();
}

unsigned maxPing()
{
    // A stored value that is not a number converts to 0.
    return read(kMaxPing, kDefaultMaxPing).toUInt();
}

unsigned maxClients()
{
    return read(kMaxClients, 0u).toUInt();
}

bool channelHidden()
{
    return read(kChannelHidden, false).toBool();
}

QString defaultMasterHost()
{
    return QStringLiteral(BRINDLE_DEFAULT_MASTER);
}

QSize windowSize()
{
    return read(kWindowSize).toSize();
}

bool hasWindowPosition()
{
    // The position counts as stored only when it reads back as a point, so a missing or malformed
    // value means none.
    return read(kWindowPosition).type() == QVariant::Point;
}

QPoint windowPosition()
{
    return read(kWindowPosition).toPoint();
}

void storeWindowGeometry(const QSize &size, const QPoint &position)
{
    QSettings file(kFileName, QSettings::IniFormat);
    // Size and position are written through the same open file.
    file.setValue(kWindowSize, size);
    file.setValue(kWindowPosition, position);
}

QString detectedNic()
{
    return read(kDetectedNic).toString();
}

void storeDetectedNic(const QString &nic)
{
    QSettings file(kFileName, QSettings::IniFormat);
    file.setValue(kDetectedNic, nic);
    file.sync();
}
// These are fixed names, not read from the settings file.
QString hostKeyFile() { return QString::fromLatin1(kHostKeyFile); }
QString rememberedKeysFile() { return QString::fromLatin1(kRememberedKeysFile); }

}  // namespace settings

#include "app/settings.h"

#include <QSettings>
#include <QVariant>

namespace settings {

namespace {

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
    return read(kLastNic).toString();
}

void storeLastNic(const QString &nic)
{
    QSettings file(kFileName, QSettings::IniFormat);
    file.setValue(kLastNic, nic);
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
    return read(kMasterHost, defaultMasterHost()).toString();
}

QString masterTcpPort()
{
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
    return read(kMaxPing, kDefaultMaxPing).toUInt();
}

bool channelHidden()
{
    return read(kChannelHidden, false).toBool();
}

QString defaultMasterHost()
{
    return QStringLiteral(BRINDLE_DEFAULT_MASTER);
}

}  // namespace settings

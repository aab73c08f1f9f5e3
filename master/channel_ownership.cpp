#include "master/channel_ownership.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QSettings>
#include <QVariant>

#include "app/settings.h"
#include "master/master_client.h"

namespace brindle {

QString makeChannelCode()
{
    return makeChannelCodeAt(QDateTime::currentSecsSinceEpoch());
}

QString makeChannelCodeAt(qint64 secondsSinceEpoch)
{
    const QByteArray text = QByteArray::number(secondsSinceEpoch);
    return QString::fromLatin1(
        QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
}

int ensureChannelLease(std::chrono::milliseconds timeout)
{
    QSettings store(settings::kFileName, QSettings::IniFormat);
    const QByteArray code = store.value(settings::kCode).toString().toLatin1();
    const QByteArray channel = store.value(settings::kChannel).toString().toLatin1();

    const int verified = verifyChannel(channel.constData(), code.constData(), timeout);
    if (verified != kMasterNoSuchChannel)
        return verified;

    const QString freshCode = makeChannelCode();
    const QByteArray channelNow = store.value(settings::kChannel).toString().toLatin1();
    const int leased =
        leaseChannel(channelNow.constData(), freshCode.toLatin1().constData(), timeout);
    if (leased == kMasterOk) {
        store.setValue(settings::kCode, freshCode);
        store.sync();
    }
    return leased;
}

}  // namespace brindle

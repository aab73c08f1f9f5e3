/*
 * Saves the host form to the settings file and makes sure the named channel is held by this
 * installation. A channel already stored is verified with the stored code. Otherwise, or when the
 * master no longer knows it, the channel is leased with a fresh code. Master server failures map
 * to save results through failure().
 */
#include "master/host_settings_save.h"

#include <QByteArray>
#include <QSettings>
#include <QVariant>

#include "app/settings.h"
#include "master/channel_ownership.h"
#include "master/master_client.h"

namespace brindle {

namespace {

// Only Taken and ReplyTooLong keep their own meaning; every other result, NoExchange included,
// reads as an unreachable master.
HostSettingsSaveResult failure(MasterResult result)
{
    switch (result) {
    case MasterResult::Taken:
        return HostSettingsSaveResult::ChannelTaken;
    case MasterResult::ReplyTooLong:
        return HostSettingsSaveResult::ReplyTooLong;
    default:
        return HostSettingsSaveResult::MasterUnreachable;
    }
}

}  // namespace

HostSettingsSaveResult saveHostSettings(const HostSettingsForm &form,
                                        std::chrono::milliseconds timeout)
{
    // An empty channel means no channel. Any other must begin with '#': "#lobby" passes and
    // "lobby" is refused.
    if (!form.channel.isEmpty() && !form.channel.startsWith(QLatin1Char('#')))
        return HostSettingsSaveResult::InvalidChannel;

    // One object for every write; it flushes when it goes out of scope.
    QSettings store(settings::kFileName, QSettings::IniFormat);
    // The master and ping settings are written before any master request, so they stay saved even
    // when the channel step below fails.
    store.setValue(settings::kMasterHost, form.masterHost);
    store.setValue(settings::kMasterTcpPort, form.masterTcpPort);
    store.setValue(settings::kMasterUdpPort, form.masterUdpPort);
    store.setValue(settings::kBalancedPing, form.balancePing);
    store.setValue(settings::kChannelHidden, form.hideServer);
    store.setValue(settings::kMaxPing, form.maxPing);

    const QString freshCode = makeChannelCode();

    if (form.channel.isEmpty()) {
        store.remove(settings::kChannel);
        return HostSettingsSaveResult::Saved;
    }

    const QByteArray channel = form.channel.toLatin1();
    // A verify runs only when the same channel is already stored; a different channel goes
    // straight to a lease.
    if (store.contains(settings::kChannel) &&
        store.value(settings::kChannel).toString() == form.channel) {
        const QByteArray storedCode = store.value(settings::kCode).toString().toLatin1();
        const MasterResult verified = verifyChannel(channel.constData(), storedCode.constData(), timeout);
        if (verified == MasterResult::Ok)
            return HostSettingsSaveResult::Saved;
        // NoSuchChannel falls through to a fresh lease. Taken or a failed exchange stops the save
        // and leaves the channel settings unchanged.
        if (verified != MasterResult::NoSuchChannel)
            return failure(verified);
    }

    const MasterResult leased = leaseChannel(channel.constData(), freshCode.toLatin1().constData(), timeout);
    if (leased != MasterResult::Ok)
        return failure(leased);
    // Channel and code are written only after the lease succeeded, and synced at once.
    store.setValue(settings::kChannel, form.channel);
    store.setValue(settings::kCode, freshCode);
    store.sync();
    return HostSettingsSaveResult::Saved;
}

}  // namespace brindle

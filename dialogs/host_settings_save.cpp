#include "dialogs/host_settings_save.h"

#include <QByteArray>

#include "master/channel_ownership.h"
#include "master/master_client.h"
#include "settings/settings.h"

namespace brindle {

namespace {

HostSettingsSaveResult failure(MasterResult result) {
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
                                        std::chrono::milliseconds timeout) {
    if (!form.channel.isEmpty() && !form.channel.startsWith(QLatin1Char('#')))
        return HostSettingsSaveResult::InvalidChannel;

    settings::HostOptions options;
    options.masterHost = form.masterHost;
    options.masterTcpPort = form.masterTcpPort;
    options.masterUdpPort = form.masterUdpPort;
    options.balancedPing = form.balancePing;
    options.channelHidden = form.hideServer;
    options.maxPing = form.maxPing;
    settings::storeHostOptions(options);

    const QString freshCode = makeChannelCode();

    if (form.channel.isEmpty()) {
        settings::removeChannel();
        return HostSettingsSaveResult::Saved;
    }

    const QByteArray channel = form.channel.toLatin1();
    if (settings::channel() == form.channel) {
        const QByteArray storedCode = settings::code().toLatin1();
        const MasterResult verified =
            verifyChannel(channel.constData(), storedCode.constData(), timeout);
        if (verified == MasterResult::Ok)
            return HostSettingsSaveResult::Saved;
        if (verified != MasterResult::NoSuchChannel)
            return failure(verified);
    }

    const MasterResult leased =
        leaseChannel(channel.constData(), freshCode.toLatin1().constData(), timeout);
    if (leased != MasterResult::Ok)
        return failure(leased);
    settings::storeChannelAndCode(form.channel, freshCode);
    return HostSettingsSaveResult::Saved;
}

}  // namespace brindle

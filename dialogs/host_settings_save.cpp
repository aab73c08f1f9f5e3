#include "dialogs/host_settings_save.h"

#include <QByteArray>

#include "common/net/poll_runner.h"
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

void HostSettingsSave::start(const HostSettingsForm &form) {
    step_ = Step::Done;
    if (!form.channel.isEmpty() && !form.channel.startsWith(QLatin1Char('#'))) {
        end(HostSettingsSaveResult::InvalidChannel);
        return;
    }

    settings::HostOptions options;
    options.masterHost = form.masterHost;
    options.masterTcpPort = form.masterTcpPort;
    options.masterUdpPort = form.masterUdpPort;
    options.balancedPing = form.balancePing;
    options.channelHidden = form.hideServer;
    options.maxPing = form.maxPing;
    settings::storeHostOptions(options);

    if (form.channel.isEmpty()) {
        settings::removeChannel();
        end(HostSettingsSaveResult::Saved);
        return;
    }

    channel_ = form.channel;
    if (settings::channel() == form.channel) {
        const QByteArray storedCode = settings::code().toLatin1();
        ask(Step::Verify,
            verifyQuery(channel_.toLatin1().constData(), storedCode.constData(), timeout_));
        return;
    }
    lease();
}

void HostSettingsSave::lease() {
    leaseCode_ = codeForLease();
    ask(Step::Lease,
        leaseQuery(channel_.toLatin1().constData(), leaseCode_.toLatin1().constData(), timeout_));
}

void HostSettingsSave::ask(Step step, std::optional<MasterQuery> query) {
    step_ = step;
    if (!query) {
        end(HostSettingsSaveResult::MasterUnreachable);
        return;
    }
    startExchange(exchange_, masterEndpointFromSettings(), std::move(*query));
    if (exchange_.finished())
        advance();
}

void HostSettingsSave::onReady(int fd, unsigned events, net::SteadyTime now) {
    if (finished())
        return;
    exchange_.onReady(fd, events, now);
    if (exchange_.finished())
        advance();
}

void HostSettingsSave::onTime(net::SteadyTime now) {
    if (finished())
        return;
    exchange_.onTime(now);
    if (exchange_.finished())
        advance();
}

void HostSettingsSave::advance() {
    const MasterResult answer = ownershipResult(exchange_, step_ != Step::Lease);
    switch (step_) {
        case Step::Verify: {
            if (answer == MasterResult::Ok) {
                end(HostSettingsSaveResult::Saved);
                return;
            }
            const QString pending = settings::pendingCode();
            if (answer == MasterResult::Taken && !pending.isEmpty()) {
                // A lease whose answer never came may have made us the owner.
                ask(Step::VerifyPending, verifyQuery(channel_.toLatin1().constData(),
                                                     pending.toLatin1().constData(), timeout_));
                return;
            }
            if (answer == MasterResult::NoSuchChannel)
                lease();
            else
                end(failure(answer));
            return;
        }
        case Step::VerifyPending:
            if (answer == MasterResult::Ok) {
                settings::storeCode(settings::pendingCode());
                end(HostSettingsSaveResult::Saved);
            } else if (answer == MasterResult::NoSuchChannel) {
                lease();
            } else {
                end(failure(answer));
            }
            return;
        case Step::Lease:
            if (answer != MasterResult::Ok) {
                end(failure(answer));
                return;
            }
            settings::storeChannelAndCode(channel_, leaseCode_);
            end(HostSettingsSaveResult::Saved);
            return;
        case Step::Done:
            return;
    }
}

void HostSettingsSave::end(HostSettingsSaveResult result) {
    result_ = result;
    step_ = Step::Done;
}

HostSettingsSaveResult saveHostSettings(const HostSettingsForm &form,
                                        std::chrono::milliseconds timeout) {
    HostSettingsSave save(timeout);
    save.start(form);
    net::runToEnd(save);
    return save.result();
}

}  // namespace brindle

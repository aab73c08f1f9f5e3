/*
 * Carries out the Host settings save as a MasterRequestSequence. start() checks the channel and
 * stores the options, then either ends at once or asks the master server. Each answer arrives in
 * answered(), which moves between the Verify, VerifyPending and Lease steps. end() records the
 * result and finishes the sequence. saveHostSettings drives one save until its end with
 * net::runToEnd.
 */
#include "dialogs/host_settings_save.h"

#include <QByteArray>

#include "common/net/poll_runner.h"
#include "master/channel_ownership.h"
#include "master/master_client.h"
#include "settings/settings.h"

namespace brindle {

namespace {

// Taken and ReplyTooLong keep their meaning. Every other MasterResult is reported as unreachable.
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

void HostSettingsSave::start(const HostSettingsForm &form, net::SteadyTime now) {
    // "games" is refused here, before anything is stored. "" and "#games" both pass.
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
    options.portMapping = form.portMapping;
    settings::storeHostOptions(options);

    // An empty channel removes the stored one, and no request is made.
    if (form.channel.isEmpty()) {
        settings::removeChannel();
        end(HostSettingsSaveResult::Saved);
        return;
    }

    channel_ = form.channel;
    // For the channel already stored, ownership is checked with the stored code instead of leasing
    // again.
    if (settings::channel() == form.channel) {
        askFor(Step::Verify, settings::code(), now);
        return;
    }
    leaseCode_ = codeForLease();
    askFor(Step::Lease, leaseCode_, now);
}

void HostSettingsSave::askFor(Step step, const QString &code, net::SteadyTime now) {
    step_ = step;
    const QByteArray channel = channel_.toLatin1();
    const QByteArray codeText = code.toLatin1();
    // The requests go to the master server just stored.
    ask(masterEndpointFromSettings(),
        step == Step::Lease ? leaseQuery(channel.constData(), codeText.constData(), timeout_)
                            : verifyQuery(channel.constData(), codeText.constData(), timeout_),
        now);
}

void HostSettingsSave::answered(net::SteadyTime now) {
    const MasterResult answer = ownershipAnswer(step_ != Step::Lease);
    switch (step_) {
        case Step::Verify: {
            if (answer == MasterResult::Ok) {
                end(HostSettingsSaveResult::Saved);
                return;
            }
            const QString pending = settings::pendingCode();
            if (answer == MasterResult::Taken && !pending.isEmpty()) {
                // A lease whose answer never came may have made us the owner.
                askFor(Step::VerifyPending, pending, now);
                return;
            }
            // NoSuchChannel falls through to a new lease. Any other answer ends the save.
            if (answer != MasterResult::NoSuchChannel) {
                end(failure(answer));
                return;
            }
            break;
        }
        case Step::VerifyPending:
            if (answer == MasterResult::Ok) {
                // The pending code has proved to own the channel, so it becomes the stored code.
                settings::storeCode(settings::pendingCode());
                end(HostSettingsSaveResult::Saved);
                return;
            }
            if (answer != MasterResult::NoSuchChannel) {
                end(failure(answer));
                return;
            }
            break;
        case Step::Lease:
            if (answer == MasterResult::Ok) {
                settings::storeChannelAndCode(channel_, leaseCode_);
                end(HostSettingsSaveResult::Saved);
            } else {
                // On Taken the pending code did not win the channel, so it is cleared.
                if (answer == MasterResult::Taken)
                    settings::clearPendingCode();
                end(failure(answer));
            }
            return;
    }
    // The master server does not know the channel: lease it.
    leaseCode_ = codeForLease();
    askFor(Step::Lease, leaseCode_, now);
}

void HostSettingsSave::end(HostSettingsSaveResult result) {
    // A save that never reaches end() keeps the default result, MasterUnreachable.
    result_ = result;
    finish();
}

HostSettingsSaveResult saveHostSettings(const HostSettingsForm &form,
                                        std::chrono::milliseconds timeout, const Clock &clock) {
    HostSettingsSave save(timeout);
    // runToEnd waits out the requests start() sent, with time-outs measured on the same clock.
    save.start(form, clock.now());
    net::runToEnd(save, clock);
    return save.result();
}

}  // namespace brindle

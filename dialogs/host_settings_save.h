#pragma once

// What the Host settings dialog's Save does with the settings file and the
// master server; the dialog only shows the outcome.

#include <chrono>

#include <QString>

#include "common/clock.h"
#include "master/master_client.h"
#include "master/master_wire.h"

namespace brindle {

struct HostSettingsForm {
    QString channel, masterHost, masterTcpPort, masterUdpPort;
    bool balancePing = false, hideServer = false;
    unsigned maxPing = 500;
    bool portMapping = true;
};

enum class HostSettingsSaveResult {
    Saved,  // close the dialog
    InvalidChannel,
    ChannelTaken,
    MasterUnreachable,
    ReplyTooLong,
};

// A channel that is not empty must begin with "#"; otherwise nothing is
// stored. The master server fields and host options are stored before the
// channel is claimed, so the claim already goes to the server just entered,
// and they stay stored whatever the master server answers. The channel and
// its code change only after a successful lease, and are flushed at once.
// The code a lease carries is stored as pending before the lease goes out
// (see settings::storePendingCode), so that a save cut short (the dialog
// closed while waiting) cannot leave the channel leased under a code
// nobody holds.
class HostSettingsSave : public MasterRequestSequence {
public:
    explicit HostSettingsSave(std::chrono::milliseconds timeout = kMasterTimeout)
        : timeout_(timeout) {}

    // Stores what is stored at once and asks the master server what it must,
    // from now on; finished before this returns when nothing needs asking.
    void start(const HostSettingsForm &form, net::SteadyTime now);
    HostSettingsSaveResult result() const { return result_; }

private:
    enum class Step { Verify, VerifyPending, Lease };

    void askFor(Step step, const QString &code, net::SteadyTime now);
    void answered(net::SteadyTime now) override;
    void end(HostSettingsSaveResult result);

    std::chrono::milliseconds timeout_;
    QString channel_;
    QString leaseCode_;
    Step step_ = Step::Verify;
    HostSettingsSaveResult result_ = HostSettingsSaveResult::MasterUnreachable;
};

// The same, waiting for the master server's answers, their time-outs
// measured on clock.
HostSettingsSaveResult saveHostSettings(const HostSettingsForm &form,
                                        std::chrono::milliseconds timeout = kMasterTimeout,
                                        const Clock &clock = steadyClock());

}  // namespace brindle

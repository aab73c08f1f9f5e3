#pragma once

// What the Host settings dialog's Save does with the settings file and the
// master server; the dialog only shows the outcome.

#include <chrono>

#include <QString>

#include "master/master_wire.h"

namespace brindle {

struct HostSettingsForm {
    QString channel, masterHost, masterTcpPort, masterUdpPort;
    bool balancePing = false, hideServer = false;
    unsigned maxPing = 500;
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
HostSettingsSaveResult saveHostSettings(const HostSettingsForm &form,
                                        std::chrono::milliseconds timeout = kMasterTimeout);

}  // namespace brindle

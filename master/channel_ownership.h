#pragma once

// The channel ownership code: made once per lease from the system's random
// source, kept in the settings file next to the channel, and presented to
// the master server to prove that this installation holds the channel.

#include <chrono>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "master/master_client.h"
#include "master/master_wire.h"
#include "settings/settings.h"

namespace brindle {

// 40 lower-case hexadecimal characters, the form every master server
// stores, made of 20 bytes from the cryptographic random source: a code
// anyone could work out (such as one made from the clock) would let them
// take over the channel.
QString makeChannelCode();

// Before hosting: verifies the stored channel with the stored code, and when
// the master server no longer knows the channel leases it again with a
// fresh code, which is then stored and flushed at once: Ok (ours), Taken,
// NoExchange or ReplyTooLong; no setting changes on anything but a
// successful lease.
[[nodiscard]] MasterResult ensureChannelLease(std::chrono::milliseconds timeout = kMasterTimeout,
                                              const settings::File &file = settings::File());
// The same check for a channel the caller names, at the given master server;
// the code is still read from and stored in the settings file.
[[nodiscard]] MasterResult ensureChannelLeaseAt(const MasterEndpoint &master,
                                                const QByteArray &channel,
                                                std::chrono::milliseconds timeout = kMasterTimeout,
                                                const settings::File &file = settings::File());

}  // namespace brindle

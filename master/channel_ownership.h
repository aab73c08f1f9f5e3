#pragma once

// The channel ownership code: made once per lease from the clock, kept in the
// settings file next to the channel, and presented to the master server to
// prove that this installation holds the channel.

#include <chrono>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "master/master_client.h"
#include "master/master_wire.h"

namespace brindle {

// 40 lower-case hexadecimal characters: the SHA-1 of the current second
// since 1970 written in decimal. Two calls in the same second agree.
QString makeChannelCode();
QString makeChannelCodeAt(qint64 secondsSinceEpoch);

// Before hosting: verifies the stored channel with the stored code, and when
// the master server no longer knows the channel leases it again with a
// fresh code, which is then stored and flushed at once. Returns 0 (ours),
// 2 (taken), 4 or 5; no setting changes on anything but a successful lease.
int ensureChannelLease(std::chrono::milliseconds timeout = kMasterTimeout);
// The same check for a channel the caller names, at the given master server;
// the code is still read from and stored in the settings file.
int ensureChannelLeaseAt(const MasterEndpoint &master, const QByteArray &channel,
                         std::chrono::milliseconds timeout = kMasterTimeout);

}  // namespace brindle

/*
 * Serves each run setting from the command-line overrides when one is set, and otherwise from
 * RunSettings, which reads the settings file at the moment of the call. The channel lease is the
 * one place where overrides change more than a returned value. When the channel, master host or
 * master TCP port is overridden, startChannelLease builds its own ChannelLease against
 * masterEndpoint() with the overridden channel. Otherwise it defers to the base class.
 */
#include "relay_settings.h"

#include "master/channel_ownership.h"
#include "settings/settings.h"

namespace brindle::relay {

// The stored value is read only when no override stands in for it.

QString RelaySettings::masterHost() const {
    return overrides_.masterHost ? *overrides_.masterHost : RunSettings::masterHost();
}

QString RelaySettings::masterUdpPort() const {
    return overrides_.masterUdpPort ? *overrides_.masterUdpPort : RunSettings::masterUdpPort();
}

QString RelaySettings::channel() const {
    return overrides_.channel ? *overrides_.channel : RunSettings::channel();
}

QString RelaySettings::nickname() const {
    return overrides_.nickname ? *overrides_.nickname : RunSettings::nickname();
}

unsigned RelaySettings::maxPing() const {
    return overrides_.maxPing ? *overrides_.maxPing : RunSettings::maxPing();
}

bool RelaySettings::balancedPing() const {
    return overrides_.balancedPing ? *overrides_.balancedPing : RunSettings::balancedPing();
}

bool RelaySettings::channelHidden() const {
    return overrides_.channelHidden ? *overrides_.channelHidden : RunSettings::channelHidden();
}

QString RelaySettings::injectPorts() const {
    return overrides_.injectPorts ? *overrides_.injectPorts : RunSettings::injectPorts();
}

unsigned RelaySettings::maxClients() const {
    return overrides_.maxClients ? *overrides_.maxClients : RunSettings::maxClients();
}

bool RelaySettings::portMapping() const {
    return overrides_.portMapping ? *overrides_.portMapping : RunSettings::portMapping();
}

// The TCP port has no override getter of its own, so it is resolved here: the override if set,
// else the stored port read through settings::masterTcpPort from this run's file.
MasterEndpoint RelaySettings::masterEndpoint() const {
    const QString tcpPort =
        overrides_.masterTcpPort ? *overrides_.masterTcpPort : settings::masterTcpPort(file());
    return MasterEndpoint{masterHost().toLatin1(), tcpPort.toLatin1()};
}

// Only these three overrides decide which channel is checked and at which server, so the UDP port,
// nickname and the other overrides leave the base lease in use.
bool RelaySettings::changesLease() const {
    return overrides_.channel || overrides_.masterHost || overrides_.masterTcpPort;
}

std::unique_ptr<LeaseTask> RelaySettings::startChannelLease(TimePoint now) {
    // Without overrides the check is exactly the window's.
    if (!changesLease())
        return RunSettings::startChannelLease(now);
    // The name is captured by value once, so the lease's callback returns this run's channel each
    // time it is asked.
    const QByteArray named = channel().toLatin1();
    auto lease = std::make_unique<ChannelLease>(
        masterEndpoint(), file(), [named] { return named; }, kMasterTimeout);
    lease->start(now);
    return lease;
}

}  // namespace brindle::relay

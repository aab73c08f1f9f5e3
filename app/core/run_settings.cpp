/*
 * Each accessor passes the held settings::File to the matching settings function, so every read
 * and both writes use that one file. Because the accessors are virtual, a subclass can replace any
 * single value for one run. Channel leasing builds a ChannelLease from the same file with
 * kMasterTimeout and starts it at the given time. ensureChannelLease then waits on that task until
 * it finishes and returns its result.
 */
#include "app/core/run_settings.h"

#include "common/net/poll_runner.h"
#include "master/channel_ownership.h"

namespace brindle {

QString RunSettings::masterHost() const {
    return settings::masterHost(file_);
}
QString RunSettings::masterUdpPort() const {
    return settings::masterUdpPort(file_);
}
QString RunSettings::channel() const {
    return settings::channel(file_);
}
QString RunSettings::code() const {
    return settings::code(file_);
}
QString RunSettings::nickname() const {
    return settings::nickname(file_);
}
QString RunSettings::lastNic() const {
    return settings::lastNic(file_);
}
void RunSettings::storeLastNic(const QString &nic) {
    settings::storeLastNic(nic, file_);
}
QString RunSettings::detectedNic() const {
    return settings::detectedNic(file_);
}
void RunSettings::storeDetectedNic(const QString &nic) {
    settings::storeDetectedNic(nic, file_);
}
unsigned RunSettings::maxPing() const {
    return settings::maxPing(file_);
}
bool RunSettings::balancedPing() const {
    return settings::balancedPing(file_);
}
bool RunSettings::channelHidden() const {
    return settings::channelHidden(file_);
}
unsigned RunSettings::maxClients() const {
    return settings::maxClients(file_);
}
bool RunSettings::portMapping() const {
    return settings::portMapping(file_);
}
MasterEndpoint RunSettings::masterEndpoint() const {
    return masterEndpointFromSettings(file_);
}
QString RunSettings::injectPorts() const {
    return settings::injectPorts(file_);
}
// The task is started here, so callers receive one already under way and only wait on it.
std::unique_ptr<LeaseTask> RunSettings::startChannelLease(TimePoint now) {
    std::unique_ptr<ChannelLease> lease = channelLeaseFromSettings(kMasterTimeout, file_);
    lease->start(now);
    return lease;
}

MasterResult RunSettings::ensureChannelLease(const Clock &clock) {
    // ensureChannelLease is not virtual but goes through the virtual startChannelLease, so an
    // override of that method also changes what this returns.
    const std::unique_ptr<LeaseTask> lease = startChannelLease(clock.now());
    net::runToEnd(*lease, clock);
    return lease->result();
}
QString RunSettings::hostKeyFile() const {
    return settings::hostKeyFile(file_);
}
QString RunSettings::rememberedKeysFile() const {
    return settings::rememberedKeysFile(file_);
}
bool RunSettings::requireSecured() const {
    return settings::requireSecured(file_);
}

}  // namespace brindle

#include "app/core/run_settings.h"

#include "app/settings.h"
#include "master/channel_ownership.h"

namespace brindle {

QString RunSettings::masterHost() const { return settings::masterHost(); }
QString RunSettings::masterUdpPort() const { return settings::masterUdpPort(); }
QString RunSettings::channel() const { return settings::channel(); }
QString RunSettings::code() const { return settings::code(); }
QString RunSettings::nickname() const { return settings::nickname(); }
QString RunSettings::lastNic() const { return settings::lastNic(); }
void RunSettings::storeLastNic(const QString &nic) { settings::storeLastNic(nic); }
QString RunSettings::detectedNic() const { return settings::detectedNic(); }
void RunSettings::storeDetectedNic(const QString &nic) { settings::storeDetectedNic(nic); }
unsigned RunSettings::maxPing() const { return settings::maxPing(); }
bool RunSettings::balancedPing() const { return settings::balancedPing(); }
bool RunSettings::channelHidden() const { return settings::channelHidden(); }
unsigned RunSettings::maxClients() const { return settings::maxClients(); }
MasterResult RunSettings::ensureChannelLease() { return brindle::ensureChannelLease(); }
QString RunSettings::hostKeyFile() const { return settings::hostKeyFile(); }
QString RunSettings::rememberedKeysFile() const { return settings::rememberedKeysFile(); }

}  // namespace brindle

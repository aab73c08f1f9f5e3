#pragma once

#include <optional>
#include <string>
#include <utility>

#include <QString>

#include "app/core/run_settings.h"
#include "master/master_client.h"

namespace brindle::relay {

// Values given on the command line for one run. Each one set is used instead
// of the stored setting; none of them is ever written to the settings file.
struct SettingsOverrides {
    std::optional<QString> masterHost;
    std::optional<QString> masterTcpPort;
    std::optional<QString> masterUdpPort;
    std::optional<QString> channel;
    std::optional<QString> nickname;
    std::optional<unsigned> maxPing;
    std::optional<bool> balancedPing;
    std::optional<bool> channelHidden;
    std::string password;
    std::optional<unsigned> maxClients;
    std::optional<bool> portMapping;
    bool requireSecured = false;
    std::optional<QString> injectPorts;
};

// The run's settings: the overrides first, then the settings file, read at
// the moment the run asks as the window's run reads it.
class RelaySettings : public RunSettings {
public:
    explicit RelaySettings(SettingsOverrides overrides, settings::File file = settings::File())
        : RunSettings(std::move(file)), overrides_(std::move(overrides)) {}

    QString masterHost() const override;
    QString masterUdpPort() const override;
    QString channel() const override;
    QString nickname() const override;
    unsigned maxPing() const override;
    bool balancedPing() const override;
    bool channelHidden() const override;
    unsigned maxClients() const override;
    bool portMapping() const override;
    QString injectPorts() const override;
    // Checks the channel of this run at the master server of this run; the
    // code stays the stored one and a renewed code is stored as usual.
    [[nodiscard]] std::unique_ptr<LeaseTask> startChannelLease(TimePoint now) override;
    std::string sessionPassword() const override { return overrides_.password; }
    bool requireSecured() const override {
        return overrides_.requireSecured || RunSettings::requireSecured();
    }

    // Where this run's TCP requests to the master server go.
    MasterEndpoint masterEndpoint() const override;

private:
    bool changesLease() const;

    SettingsOverrides overrides_;
};

}  // namespace brindle::relay

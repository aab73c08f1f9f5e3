#pragma once

#include <memory>
#include <string>
#include <utility>

#include <QString>

#include "master/channel_ownership.h"
#include "master/master_client.h"
#include "master/master_wire.h"
#include "settings/settings.h"

namespace brindle {

// The settings a run reads, and the one it writes, at the moments the run
// needs them. The defaults go to the settings file every time; a headless
// front end names its own file and overrides single values for one run.
class RunSettings {
public:
    explicit RunSettings(settings::File file = settings::File()) : file_(std::move(file)) {}
    virtual ~RunSettings() = default;

    virtual QString masterHost() const;
    virtual QString masterUdpPort() const;
    virtual QString channel() const;
    virtual QString code() const;
    virtual QString nickname() const;
    virtual QString lastNic() const;
    // Written and flushed at once.
    virtual void storeLastNic(const QString &nic);
    // The device automatic detection settled on; written and flushed at once.
    virtual QString detectedNic() const;
    virtual void storeDetectedNic(const QString &nic);
    virtual unsigned maxPing() const;
    virtual bool balancedPing() const;
    virtual bool channelHidden() const;
    virtual unsigned maxClients() const;
    // Hosting: ask the home router to forward the port.
    virtual bool portMapping() const;
    // Where the master server's TCP requests go, for asking which address
    // it sees this machine as.
    virtual MasterEndpoint masterEndpoint() const;
    // The UDP ports frames from peers may use, as the settings text.
    virtual QString injectPorts() const;
    // Confirms or leases the channel before hosting, as a task started at
    // now that the run waits on: Ok when it is ours, Taken, or another
    // result when the master server could not tell.
    [[nodiscard]] virtual std::unique_ptr<LeaseTask> startChannelLease(TimePoint now);
    // The same, waiting for the answer on clock.
    [[nodiscard]] MasterResult ensureChannelLease(const Clock &clock = steadyClock());

    // Secured sessions. A host with a key file hosts secured; the file holds
    // the host's salt and password key, never the password. A client keeps
    // the keys it was asked to remember in the other file.
    virtual QString hostKeyFile() const;
    virtual QString rememberedKeysFile() const;
    virtual bool requireSecured() const;
    // A password given for this run only (hosting: it replaces the key
    // file's key under the same salt; connecting: it answers the host's
    // challenge and forbids an open session). Empty for none.
    virtual std::string sessionPassword() const { return std::string(); }

protected:
    const settings::File &file() const { return file_; }

private:
    settings::File file_;
};

}  // namespace brindle

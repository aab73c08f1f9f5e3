#pragma once

#include <QString>

namespace brindle {

// The settings a run reads, and the one it writes, at the moments the run
// needs them. The defaults go to the settings file every time; a headless
// front end overrides single values for one run.
class RunSettings {
public:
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
    // Confirms or leases the channel before hosting: 0 ours, 2 taken, 4 or 5
    // when the master server could not tell.
    virtual int ensureChannelLease();
};

}  // namespace brindle

#pragma once

// The host's UDP port forwarded by the home router for as long as it hosts:
// NAT-PMP first, on the caller's loop; UPnP IGD when NAT-PMP gets nowhere,
// on the worker thread. Only that one UDP port, only to this machine. The
// owner adds descriptors() to what its loop waits on, calls service() when
// one is readable or due() has come, and shows what takeEvents() gives.
// Destroying the mapper, or stop(), removes the mapping; given a
// RetiredWorkers, on the worker, which may finish that after stop() has
// returned.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portmap/mapping_event.h"
#include "portmap/mapping_worker.h"
#include "portmap/natpmp_mapping.h"

namespace brindle::portmap {

// Asked for about an hour and renewed at half of what was granted, so a
// mapping a crash left behind goes by itself.
constexpr std::chrono::seconds kDefaultLease{3600};

struct PortMapConfig {
    uint16_t port = 0;
    // The address the host socket is bound to, when it is one IPv4 address.
    std::string boundAddress;
    std::chrono::seconds lease = kDefaultLease;
    // The address the master server sees this machine as, when known.
    std::string masterSeen;
    // Otherwise asked on the worker once a mapping is made; may be empty.
    MappingWorker::AskMaster askMaster;
    // Names Brindle and this machine; empty for mappingDescription().
    std::string description;
    // Takes the worker at the end, so that stop() never waits for a call to
    // the router in flight; it must outlive the mapper. Null: stop() waits.
    RetiredWorkers *retired = nullptr;
};

// "Brindle on " and this machine's name, short enough for any router.
std::string mappingDescription();

class PortMapper {
public:
    explicit PortMapper(PortMapConfig config);
    ~PortMapper();
    PortMapper(const PortMapper &) = delete;
    PortMapper &operator=(const PortMapper &) = delete;

    void start(SteadyTime now);
    void addDescriptors(std::vector<int> &descriptors) const;
    std::optional<SteadyTime> due() const;
    void service(SteadyTime now);
    std::vector<MappingEvent> takeEvents();
    // The first outcome has been given.
    bool settled() const { return settled_; }

    // Removes the mapping and ends the worker. With a RetiredWorkers, never
    // waits: the worker confirms the removal with the router. Without, waits
    // at most kRemovalWait for the router to confirm a NAT-PMP removal, and
    // for a call to the router in flight on the worker. Safe to call more
    // than once.
    void stop();

private:
    // Whether the earlier runs' workers are through, or waited for long
    // enough.
    bool earlierEnded(SteadyTime now);
    void emit(MappingEvent event);
    void opened(MappingEvent event);

    PortMapConfig config_;
    // Handed to the worker at the end, which waits for the router to
    // confirm its removal.
    std::unique_ptr<NatPmpMapping> natpmp_;
    // Workers of earlier runs that were still ending when this mapper
    // started: nothing is asked of the router before they are through.
    std::vector<std::shared_ptr<WorkerEnd>> earlier_;
    SteadyTime startedAt_{};
    bool natpmpStarted_ = false;
    MappingWorker worker_;
    bool workerRunning_ = false;
    bool upnpAsked_ = false;
    bool masterAsked_ = false;
    bool settled_ = false;
    bool stopped_ = false;
    std::optional<MappingEvent> lastOpened_;
    std::vector<MappingEvent> events_;
};

}  // namespace brindle::portmap

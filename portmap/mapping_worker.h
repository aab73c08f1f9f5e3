#pragma once

// The one thread port mapping runs beside the single-threaded run loop:
// UPnP IGD calls block for seconds (discovery alone waits two per kind of
// device), so they run here, as does asking the master server which address
// it sees. Results come back through a queue, and descriptor() turns
// readable when one waits, so the loop that owns the worker sleeps on it
// like on any socket. The thread owns, jointly, all it touches, so it may
// outlive the worker object: a run that ends hands it to RetiredWorkers
// rather than wait for a call in flight. Capabilities are per thread: the
// worker is started only by a process that holds none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "portmap/mapping_event.h"
#include "portmap/natpmp_mapping.h"
#include "portmap/retired_workers.h"

namespace brindle::portmap {

// Wait for routers to answer the discovery; they may take up to this long
// by the discovery's own rules.
constexpr std::chrono::milliseconds kUpnpDiscoveryWait{2000};
// Entries read from the router's table when looking for our stale ones.
constexpr int kUpnpListedEntries = 128;
// A renewal the router did not take is tried again this much later.
constexpr std::chrono::seconds kUpnpRenewRetry{30};

struct UpnpRequest {
    uint16_t port = 0;
    // Forwarded to instead of the address the router sees when not empty:
    // the address the host socket is bound to.
    std::string boundAddress;
    std::string description;
    std::chrono::seconds lease{3600};
    // Workers of earlier runs still ending, which may yet delete a mapping
    // of this port: waited for, within a bound, before this one maps it.
    std::vector<std::shared_ptr<WorkerEnd>> earlier;
};

// The longest a new mapping waits for the earlier workers, and how often it
// looks whether they are through.
constexpr std::chrono::milliseconds kEarlierWorkersWait{5000};
constexpr std::chrono::milliseconds kEarlierWorkersPoll{50};

struct WorkerResult {
    enum class Kind { Mapping, MasterSeen };
    Kind kind = Kind::Mapping;
    MappingEvent event;
    // MasterSeen: the address, empty when the master server did not say.
    std::string masterSeen;
};

class MappingWorker {
public:
    // True once the worker has been told to end.
    using Stopping = std::function<bool()>;
    // Runs on the worker; gives the address the master server sees, or
    // empty. It must end by itself within its own time-outs, and soon after
    // stopping() turns true, so that the removal of a mapping never waits
    // for the master server.
    using AskMaster = std::function<std::string(const Stopping &stopping)>;

    MappingWorker();
    // stop(nullptr).
    ~MappingWorker();
    MappingWorker(const MappingWorker &) = delete;
    MappingWorker &operator=(const MappingWorker &) = delete;

    // Starts the thread with every signal blocked. False when it could not.
    bool start();
    // Readable while results wait; -1 when the worker could not start.
    int descriptor() const;

    void requestUpnp(const UpnpRequest &request);
    void requestMasterAddress(AskMaster ask);
    std::vector<WorkerResult> takeResults();
    // The thread removes this NAT-PMP mapping when told to end, before its
    // own: the router's confirmation is waited for there. The mapping is the
    // thread's from now on.
    void removeNatPmp(std::unique_ptr<NatPmpMapping> mapping);

    // Ends the thread, which deletes the mapping it made, also one that a
    // call in flight makes after this. With retired, returns at once and
    // hands the thread over; without, waits for it. Safe to call more than
    // once.
    void stop(RetiredWorkers *retired = nullptr);

private:
    // What the thread works on, shared with it.
    struct Shared;

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<WorkerEnd> end_;
    std::thread thread_;
};

}  // namespace brindle::portmap

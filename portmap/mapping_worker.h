#pragma once

// The one thread port mapping runs beside the single-threaded run loop:
// UPnP IGD calls block for seconds (discovery alone waits two), so they run
// here, as does asking the master server which address it sees. Results
// come back through a queue, and descriptor() turns readable when one
// waits, so the loop that owns the worker sleeps on it like on any socket.
// Capabilities are per thread: the worker is started only by a process
// that holds none.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "portmap/mapping_event.h"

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
};

struct WorkerResult {
    enum class Kind { Mapping, MasterSeen };
    Kind kind = Kind::Mapping;
    MappingEvent event;
    // MasterSeen: the address, empty when the master server did not say.
    std::string masterSeen;
};

class MappingWorker {
public:
    // Runs on the worker; gives the address the master server sees, or
    // empty. It must end by itself within its own time-outs.
    using AskMaster = std::function<std::string()>;

    MappingWorker();
    // stop().
    ~MappingWorker();
    MappingWorker(const MappingWorker &) = delete;
    MappingWorker &operator=(const MappingWorker &) = delete;

    // Starts the thread with every signal blocked. False when it could not.
    bool start();
    // Readable while results wait; -1 when the worker could not start.
    int descriptor() const { return wake_.get(); }

    void requestUpnp(const UpnpRequest &request);
    void requestMasterAddress(AskMaster ask);
    std::vector<WorkerResult> takeResults();

    // Ends the thread: a call in flight is waited for, then the mapping it
    // may have made is deleted. Safe to call more than once.
    void stop();

private:
    struct Upnp;

    void run();
    bool stopping();
    void post(WorkerResult result);
    void openUpnp(const UpnpRequest &request);
    void renewUpnp();
    void closeUpnp();

    UniqueFd wake_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::optional<UpnpRequest> upnpJob_;
    AskMaster masterJob_;
    std::vector<WorkerResult> results_;
    // The worker thread's alone.
    std::unique_ptr<Upnp> upnp_;
};

}  // namespace brindle::portmap

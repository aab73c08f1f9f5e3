/*
 * Runs a background thread that opens, renews and removes a UPnP IGD port mapping through
 * miniupnpc, and asks the master server which address it sees. The owning object and the thread
 * share one Shared block: requests and the stop flag go in under its mutex, and results come back
 * through a vector. An eventfd counter makes descriptor() readable while results wait. The owner
 * calls start, then requestUpnp or requestMasterAddress, and calls takeResults whenever the
 * descriptor is readable. Stop sets the flag; the thread then removes any NAT-PMP mapping it was
 * handed, deletes its own UPnP mapping, and marks its WorkerEnd.
 */
#include "portmap/mapping_worker.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include "common/unique_fd.h"

namespace brindle::portmap {

namespace {

// UPnP IGD error codes a router answers AddPortMapping with.
constexpr int kUpnpConflict = 718;
// Besides 718, this is the only AddPortMapping result given its own handling: openUpnp retries it
// with a lease of "0".
constexpr int kUpnpOnlyPermanentLeases = 725;

// Field sizes miniupnpc writes into, with room to spare.
constexpr size_t kField = 128;

// strupnperror gives text for the library's own negative codes as well as for router codes. Only
// positive codes, which come from the router, get their number appended, e.g. "... (UPnP error
// 718)".
std::string reasonFor(int code) {
    const char *text = strupnperror(code);
    std::string reason = text != nullptr ? text : "unknown error";
    if (code > 0)
        reason += " (UPnP error " + std::to_string(code) + ")";
    return reason;
}

// One gateway found, and what this worker made of it.
struct Upnp {
    // urls and data are filled by UPNP_GetValidIGD, and haveUrls records that they were, so the
    // destructor frees them exactly then.
    UPNPUrls urls{};
    IGDdatas data{};
    bool haveUrls = false;
    UpnpRequest request;
    std::string client;
    std::string outside;
    bool mapped = false;
    bool permanent = false;
    // The maximum time point means no renewal is scheduled; run waits without a timeout in that
    // case.
    std::chrono::steady_clock::time_point renewAt = std::chrono::steady_clock::time_point::max();

    ~Upnp() {
        if (haveUrls)
            FreeUPNPUrls(&urls);
    }
    const char *control() const { return urls.controlURL; }
    const char *service() const { return data.first.servicetype; }
    std::string port() const { return std::to_string(request.port); }

    // The machine the router forwards the port to now, or empty.
    std::string holder() const {
        // Asks the router only about this UDP external port. Any failed query, including "no such
        // entry", gives an empty string, which callers read as "nobody holds it".
        char client[kField] = {}, port[kField] = {}, desc[kField] = {}, enabled[kField] = {},
             duration[kField] = {};
        if (UPNP_GetSpecificPortMappingEntry(control(), service(), this->port().c_str(), "UDP",
                                             nullptr, client, port, desc, enabled,
                                             duration) != UPNPCOMMAND_SUCCESS)
            return std::string();
        return client;
    }

    // Our own mappings a run that ended without removing them left behind.
    void removeStale() {
        // Collects matches first and deletes after the walk, so the positional indices read all
        // belong to one unchanged table. The walk ends at the first index the router does not
        // answer, or after kUpnpListedEntries entries.
        std::vector<std::string> stale;
        for (int i = 0; i < kUpnpListedEntries; ++i) {
            char index[16], external[kField] = {}, client[kField] = {}, internal[kField] = {},
                            protocol[kField] = {}, desc[kField] = {}, enabled[kField] = {},
                            remote[kField] = {}, duration[kField] = {};
            std::snprintf(index, sizeof index, "%d", i);
            if (UPNP_GetGenericPortMappingEntry(control(), service(), index, external, client,
                                                internal, protocol, desc, enabled, remote,
                                                duration) != UPNPCOMMAND_SUCCESS)
                break;
            // An entry counts as ours only when protocol, LAN client, internal port and
            // description all match. Mappings with the same description held by another machine
            // stay.
            if (std::strcmp(protocol, "UDP") == 0 && client == this->client && internal == port() &&
                desc == request.description)
                stale.emplace_back(external);
        }
        for (const std::string &external : stale)
            (void)UPNP_DeletePortMapping(control(), service(), external.c_str(), "UDP", nullptr);
    }

    // External and internal port are the same number. lease is decimal seconds, and "0" asks for a
    // permanent mapping.
    int add(const char *lease) {
        return UPNP_AddPortMapping(control(), service(), port().c_str(), port().c_str(),
                                   client.c_str(), request.description.c_str(), "UDP", nullptr,
                                   lease);
    }

    MappingEvent event(MappingState state) const {
        MappingEvent event;
        event.state = state;
        event.protocol = Protocol::Upnp;
        event.outsideAddress = outside;
        event.externalPort = request.port;
        event.internalPort = request.port;
        event.lanAddress = client;
        // A permanent mapping reports lifetime zero, which the event text shows as permanent.
        event.lifetime = permanent ? std::chrono::seconds(0) : request.lease;
        return event;
    }
};

}  // namespace

// mutex guards stop, both jobs, results and natpmp. upnp is touched only by the thread, so its
// long network calls run without the lock.
struct MappingWorker::Shared {
    UniqueFd wake;
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    std::optional<UpnpRequest> upnpJob;
    AskMaster masterJob;
    std::vector<WorkerResult> results;
    std::unique_ptr<NatPmpMapping> natpmp;
    // The worker thread's alone.
    std::unique_ptr<Upnp> upnp;

    void run();
    bool stopping();
    void post(WorkerResult result);
    // False when told to stop while waiting.
    bool awaitEarlier(const std::vector<std::shared_ptr<WorkerEnd>> &earlier);
    void openUpnp(const UpnpRequest &request);
    void renewUpnp();
    void closeUpnp();
};

MappingWorker::MappingWorker() = default;

MappingWorker::~MappingWorker() {
    stop();
}

bool MappingWorker::start() {
    auto shared = std::make_shared<Shared>();
    // The eventfd is non-blocking, so takeResults can read it when nothing is waiting without
    // blocking the owner's loop.
    shared->wake = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!shared->wake.isValid())
        return false;
    auto end = std::make_shared<WorkerEnd>();
    // Signals stay with the thread that waits for them.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits the creating thread's signal mask, so every signal is blocked just
    // across thread creation and restored on both paths.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        // The lambda holds its own shared_ptr copies, so Shared and WorkerEnd outlive this object
        // when the thread is handed to RetiredWorkers. Shared is released before markEnded, so a
        // waiter on the end sees nothing of the thread still held.
        thread_ = std::thread([shared, end]() mutable {
            shared->run();
            // Last of all, so that whoever waits for the end finds nothing
            // of this thread's in use.
            shared.reset();
            end->markEnded();
        });
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // shared_ is set only after the thread exists, so every request method and descriptor() treat
    // a failed start as no worker.
    shared_ = std::move(shared);
    end_ = std::move(end);
    return true;
}

int MappingWorker::descriptor() const {
    return shared_ ? shared_->wake.get() : -1;
}

void MappingWorker::requestUpnp(const UpnpRequest &request) {
    if (!shared_)
        return;
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    // A second request before the thread takes the first one replaces it, so only the latest UPnP
    // request is acted on.
    shared_->upnpJob = request;
    shared_->changed.notify_one();
}

void MappingWorker::requestMasterAddress(AskMaster ask) {
    if (!shared_)
        return;
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->masterJob = std::move(ask);
    shared_->changed.notify_one();
}

std::vector<WorkerResult> MappingWorker::takeResults() {
    std::vector<WorkerResult> taken;
    if (!shared_)
        return taken;
    // Reading an eventfd returns its counter and resets it to zero. The read comes before the
    // swap: a post that lands after the read still adds to the counter, so it is never left
    // unsignalled. A post between read and swap only causes one empty wakeup later.
    uint64_t count = 0;
    (void)!::read(shared_->wake.get(), &count, sizeof count);
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    taken.swap(shared_->results);
    return taken;
}

void MappingWorker::removeNatPmp(std::unique_ptr<NatPmpMapping> mapping) {
    if (!shared_) {
        // With no thread, the removal runs here and blocks the caller for up to kRemovalWait.
        mapping->remove(kRemovalWait);
        return;
    }
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->natpmp = std::move(mapping);
}

void MappingWorker::stop(RetiredWorkers *retired) {
    if (shared_) {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stop = true;
        shared_->changed.notify_one();
    }
    // After a join, or after the thread has been handed to RetiredWorkers, thread_ is not
    // joinable, so later calls, including the destructor's, only set the flag.
    if (!thread_.joinable())
        return;
    if (retired != nullptr)
        retired->adopt(std::move(thread_), end_);
    else
        thread_.join();
}

bool MappingWorker::Shared::stopping() {
    const std::lock_guard<std::mutex> lock(mutex);
    return stop;
}

void MappingWorker::Shared::post(WorkerResult result) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        results.push_back(std::move(result));
    }
    // eventfd adds each write to its counter, so several posts before one takeResults still give
    // one readable state and one read.
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
}

// A single deadline covers all earlier workers together. When it passes, the function returns true
// and the mapping goes ahead anyway. With a 50 ms step and a 5000 ms budget, that is about 100
// checks of stop at most.
bool MappingWorker::Shared::awaitEarlier(const std::vector<std::shared_ptr<WorkerEnd>> &earlier) {
    // In short steps, so that this worker's own Stop is heard meanwhile.
    constexpr std::chrono::milliseconds kStep{50};
    const auto deadline = std::chrono::steady_clock::now() + kEarlierWorkersWait;
    for (const std::shared_ptr<WorkerEnd> &end : earlier) {
        while (!end->waitFor(kStep)) {
            if (stopping())
                return false;
            if (std::chrono::steady_clock::now() >= deadline)
                return true;
        }
    }
    return !stopping();
}

// Each pass handles one thing, in this order: a master question, a new UPnP request, a due
// renewal, otherwise it waits. The lock is dropped around every blocking call so requests and stop
// can arrive meanwhile. After any wakeup, spurious or not, the loop checks everything again.
void MappingWorker::Shared::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        if (masterJob) {
            AskMaster ask = std::move(masterJob);
            // A moved-from std::function has an unspecified state, so it is emptied explicitly
            // before the next test of masterJob.
            masterJob = nullptr;
            lock.unlock();
            WorkerResult result;
            result.kind = WorkerResult::Kind::MasterSeen;
            result.masterSeen = ask([this] { return stopping(); });
            post(std::move(result));
            lock.lock();
            continue;
        }
        if (upnpJob) {
            const UpnpRequest request = *upnpJob;
            upnpJob.reset();
            lock.unlock();
            openUpnp(request);
            lock.lock();
            continue;
        }
        const auto renewAt =
            upnp && upnp->mapped ? upnp->renewAt : std::chrono::steady_clock::time_point::max();
        if (std::chrono::steady_clock::now() >= renewAt) {
            lock.unlock();
            renewUpnp();
            lock.lock();
            continue;
        }
        if (renewAt == std::chrono::steady_clock::time_point::max())
            changed.wait(lock);
        else
            changed.wait_until(lock, renewAt);
    }
    // On stop, the NAT-PMP mapping is removed first, and outside the lock, waiting for the
    // router's confirmation. The UPnP deletion comes after it.
    std::unique_ptr<NatPmpMapping> natpmpLeft = std::move(natpmp);
    lock.unlock();
    if (natpmpLeft)
        natpmpLeft->remove(kRemovalWait);
    closeUpnp();
}

void MappingWorker::Shared::openUpnp(const UpnpRequest &request) {
    // The new request's Upnp replaces any earlier one. Every early return below leaves it
    // unmapped, so closeUpnp deletes nothing for it.
    upnp = std::make_unique<Upnp>();
    upnp->request = request;
    if (!awaitEarlier(request.earlier))
        return;
    // Gateways first; any root device next, for those that answer only
    // that. Each kind searched for without an answer costs a whole wait,
    // so Stop is looked at between them.
    static const char *const kinds[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                        "upnp:rootdevice"};
    UPNPDev *devices = nullptr;
    for (const char *kind : kinds) {
        if (stopping())
            return;
        const char *const searched[] = {kind, nullptr};
        int error = 0;
        // Each call waits up to kUpnpDiscoveryWait for answers. It uses any local port, no IPv6
        // and a multicast TTL of 2.
        devices = upnpDiscoverDevices(searched, static_cast<int>(kUpnpDiscoveryWait.count()),
                                      nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
        if (devices != nullptr)
            break;
    }
    char lanAddress[64] = {};
    int found = 0;
    if (devices != nullptr) {
        // lanAddress receives this machine's LAN address as the chosen gateway sees it. That
        // address becomes the mapping's client unless the request names a bound address.
        found = UPNP_GetValidIGD(devices, &upnp->urls, &upnp->data, lanAddress, sizeof lanAddress);
        freeUPNPDevlist(devices);
    }
    upnp->haveUrls = found != 0;
    if (stopping())
        return;
    // 1: a connected gateway; 2: one that says it is not connected, which
    // may still map. Anything else is no gateway.
    if (found != 1 && found != 2) {
        post({WorkerResult::Kind::Mapping, upnp->event(MappingState::NoAnswer), {}});
        return;
    }
    upnp->client = request.boundAddress.empty() ? lanAddress : request.boundAddress;
    char outside[64] = {};
    if (UPNP_GetExternalIPAddress(upnp->control(), upnp->service(), outside) == UPNPCOMMAND_SUCCESS)
        upnp->outside = outside;
    if (stopping())
        return;
    // Clears our own leftovers from an earlier run first. Otherwise a leftover on this port held
    // by us would be treated below as our mapping, and one held under another port number would
    // stay.
    upnp->removeStale();
    const std::string holder = upnp->holder();
    // A port held by another machine is reported as Conflict and left untouched; nothing is added.
    if (!holder.empty() && holder != upnp->client) {
        MappingEvent conflict = upnp->event(MappingState::Conflict);
        conflict.note = holder;
        post({WorkerResult::Kind::Mapping, conflict, {}});
        return;
    }
    if (stopping())
        return;
    const std::string lease = std::to_string(request.lease.count());
    int result = upnp->add(lease.c_str());
    // The router accepts only permanent leases, so the request is sent again with lease "0".
    // permanent then stops any renewal from being scheduled.
    if (result == kUpnpOnlyPermanentLeases) {
        upnp->permanent = true;
        result = upnp->add("0");
    }
    // A negative result is the client's own (no answer in time, a reply it
    // could not read): the router may have made the mapping all the same,
    // and one that is ours must be reported and removed at the end.
    if (result < 0 && upnp->holder() == upnp->client)
        result = UPNPCOMMAND_SUCCESS;
    if (result == UPNPCOMMAND_SUCCESS) {
        upnp->mapped = true;
        // Renewal is scheduled at half the lease: with the default 3600 s, the first renewal comes
        // after 1800 s.
        if (!upnp->permanent)
            upnp->renewAt = std::chrono::steady_clock::now() + request.lease / 2;
        post({WorkerResult::Kind::Mapping, upnp->event(MappingState::Opened), {}});
        return;
    }
    MappingEvent failed = upnp->event(MappingState::Refused);
    // A conflict found only when adding names the holder if the router will say who it is.
    if (result == kUpnpConflict) {
        failed.state = MappingState::Conflict;
        failed.note = upnp->holder();
        if (failed.note.empty())
            failed.note = "an unknown address";
    } else {
        failed.note = reasonFor(result);
    }
    post({WorkerResult::Kind::Mapping, failed, {}});
}

// Called only from run, and only when a mapping is held and its renewal is due. Each success moves
// the next renewal half a lease ahead.
void MappingWorker::Shared::renewUpnp() {
    const std::string lease = std::to_string(upnp->request.lease.count());
    const int result = upnp->add(lease.c_str());
    if (result == UPNPCOMMAND_SUCCESS) {
        upnp->renewAt = std::chrono::steady_clock::now() + upnp->request.lease / 2;
        return;
    }
    if (result == kUpnpConflict) {
        // Clearing mapped stops further renewals, and closeUpnp will not delete a mapping that now
        // belongs to another machine.
        upnp->mapped = false;
        MappingEvent conflict = upnp->event(MappingState::Conflict);
        conflict.note = upnp->holder();
        post({WorkerResult::Kind::Mapping, conflict, {}});
        return;
    }
    // The router may be restarting: the next try comes a while later.
    upnp->renewAt = std::chrono::steady_clock::now() + kUpnpRenewRetry;
}

// Deletes only a mapping this worker made or adopted as its own, then frees the gateway URLs
// through the Upnp destructor.
void MappingWorker::Shared::closeUpnp() {
    if (upnp && upnp->mapped)
        (void)UPNP_DeletePortMapping(upnp->control(), upnp->service(), upnp->port().c_str(), "UDP",
                                     nullptr);
    upnp.reset();
}

}  // namespace brindle::portmap

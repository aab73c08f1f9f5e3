#include "portmap/mapping_worker.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <pthread.h>
#include <sys/eventfd.h>

namespace brindle::portmap {

namespace {

// UPnP IGD error codes a router answers AddPortMapping with.
constexpr int kUpnpConflict = 718;
constexpr int kUpnpOnlyPermanentLeases = 725;

// Field sizes miniupnpc writes into, with room to spare.
constexpr size_t kField = 128;

std::string reasonFor(int code) {
    const char *text = strupnperror(code);
    std::string reason = text != nullptr ? text : "unknown error";
    if (code > 0)
        reason += " (UPnP error " + std::to_string(code) + ")";
    return reason;
}

}  // namespace

struct MappingWorker::Upnp {
    UPNPUrls urls{};
    IGDdatas data{};
    bool haveUrls = false;
    UpnpRequest request;
    std::string client;
    std::string outside;
    bool mapped = false;
    bool permanent = false;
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
            if (std::strcmp(protocol, "UDP") == 0 && client == this->client && internal == port() &&
                desc == request.description)
                stale.emplace_back(external);
        }
        for (const std::string &external : stale)
            (void)UPNP_DeletePortMapping(control(), service(), external.c_str(), "UDP", nullptr);
    }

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
        event.lifetime = permanent ? std::chrono::seconds(0) : request.lease;
        return event;
    }
};

MappingWorker::MappingWorker() = default;

MappingWorker::~MappingWorker() {
    stop();
}

bool MappingWorker::start() {
    wake_ = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.isValid())
        return false;
    // Signals stay with the thread that waits for them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        wake_.reset();
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

void MappingWorker::requestUpnp(const UpnpRequest &request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    upnpJob_ = request;
    changed_.notify_one();
}

void MappingWorker::requestMasterAddress(AskMaster ask) {
    const std::lock_guard<std::mutex> lock(mutex_);
    masterJob_ = std::move(ask);
    changed_.notify_one();
}

std::vector<WorkerResult> MappingWorker::takeResults() {
    if (wake_.isValid()) {
        uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<WorkerResult> taken;
    taken.swap(results_);
    return taken;
}

void MappingWorker::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
}

bool MappingWorker::stopping() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void MappingWorker::post(WorkerResult result) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(std::move(result));
    }
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void MappingWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (masterJob_) {
            AskMaster ask = std::move(masterJob_);
            masterJob_ = nullptr;
            lock.unlock();
            WorkerResult result;
            result.kind = WorkerResult::Kind::MasterSeen;
            result.masterSeen = ask();
            post(std::move(result));
            lock.lock();
            continue;
        }
        if (upnpJob_) {
            const UpnpRequest request = *upnpJob_;
            upnpJob_.reset();
            lock.unlock();
            openUpnp(request);
            lock.lock();
            continue;
        }
        const auto renewAt =
            upnp_ && upnp_->mapped ? upnp_->renewAt : std::chrono::steady_clock::time_point::max();
        if (std::chrono::steady_clock::now() >= renewAt) {
            lock.unlock();
            renewUpnp();
            lock.lock();
            continue;
        }
        if (renewAt == std::chrono::steady_clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, renewAt);
    }
    lock.unlock();
    closeUpnp();
}

void MappingWorker::openUpnp(const UpnpRequest &request) {
    upnp_ = std::make_unique<Upnp>();
    upnp_->request = request;
    int error = 0;
    // Gateways first; any root device next, for those that answer only
    // that. Each kind searched for without an answer costs a whole wait.
    static const char *const kinds[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                        "upnp:rootdevice", nullptr};
    UPNPDev *devices = upnpDiscoverDevices(kinds, static_cast<int>(kUpnpDiscoveryWait.count()),
                                           nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
    char lanAddress[64] = {};
    int found = 0;
    if (devices != nullptr) {
        found =
            UPNP_GetValidIGD(devices, &upnp_->urls, &upnp_->data, lanAddress, sizeof lanAddress);
        freeUPNPDevlist(devices);
    }
    upnp_->haveUrls = found != 0;
    // 1: a connected gateway; 2: one that says it is not connected, which
    // may still map. Anything else is no gateway.
    if (found != 1 && found != 2) {
        post({WorkerResult::Kind::Mapping, upnp_->event(MappingState::NoAnswer), {}});
        return;
    }
    upnp_->client = request.boundAddress.empty() ? lanAddress : request.boundAddress;
    char outside[64] = {};
    if (UPNP_GetExternalIPAddress(upnp_->control(), upnp_->service(), outside) ==
        UPNPCOMMAND_SUCCESS)
        upnp_->outside = outside;
    if (stopping())
        return;
    upnp_->removeStale();
    const std::string holder = upnp_->holder();
    if (!holder.empty() && holder != upnp_->client) {
        MappingEvent conflict = upnp_->event(MappingState::Conflict);
        conflict.note = holder;
        post({WorkerResult::Kind::Mapping, conflict, {}});
        return;
    }
    if (stopping())
        return;
    const std::string lease = std::to_string(request.lease.count());
    int result = upnp_->add(lease.c_str());
    if (result == kUpnpOnlyPermanentLeases) {
        upnp_->permanent = true;
        result = upnp_->add("0");
    }
    if (result == UPNPCOMMAND_SUCCESS) {
        upnp_->mapped = true;
        if (!upnp_->permanent)
            upnp_->renewAt = std::chrono::steady_clock::now() + request.lease / 2;
        post({WorkerResult::Kind::Mapping, upnp_->event(MappingState::Opened), {}});
        return;
    }
    MappingEvent failed = upnp_->event(MappingState::Refused);
    if (result == kUpnpConflict) {
        failed.state = MappingState::Conflict;
        failed.note = upnp_->holder();
        if (failed.note.empty())
            failed.note = "an unknown address";
    } else {
        failed.note = reasonFor(result);
    }
    post({WorkerResult::Kind::Mapping, failed, {}});
}

void MappingWorker::renewUpnp() {
    const std::string lease = std::to_string(upnp_->request.lease.count());
    const int result = upnp_->add(lease.c_str());
    if (result == UPNPCOMMAND_SUCCESS) {
        upnp_->renewAt = std::chrono::steady_clock::now() + upnp_->request.lease / 2;
        return;
    }
    if (result == kUpnpConflict) {
        upnp_->mapped = false;
        MappingEvent conflict = upnp_->event(MappingState::Conflict);
        conflict.note = upnp_->holder();
        post({WorkerResult::Kind::Mapping, conflict, {}});
        return;
    }
    // The router may be restarting: the next try comes a while later.
    upnp_->renewAt = std::chrono::steady_clock::now() + kUpnpRenewRetry;
}

void MappingWorker::closeUpnp() {
    if (upnp_ && upnp_->mapped)
        (void)UPNP_DeletePortMapping(upnp_->control(), upnp_->service(), upnp_->port().c_str(),
                                     "UDP", nullptr);
    upnp_.reset();
}

}  // namespace brindle::portmap

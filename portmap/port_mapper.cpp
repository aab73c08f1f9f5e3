/*
 * Keeps one UDP port forwarded for the host. start() notes which earlier runs' workers are still
 * ending, and service() holds NAT-PMP back until they are through or kEarlierWorkersWait has
 * passed. NAT-PMP then runs on the caller's loop; once it reports unavailable, a single UPnP
 * request goes to the worker, whose results come back through takeResults() on later service()
 * calls. Every outcome goes through emit() into events_, which takeEvents() drains, and an opened
 * mapping is first judged against the address the master server sees.
 */
#include "portmap/port_mapper.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace brindle::portmap {

namespace {

// Routers keep descriptions short; some cut them at 64 bytes.
constexpr size_t kDescriptionLength = 60;

}  // namespace

std::string mappingDescription() {
    // Zeroed and filled with one byte to spare, so the name stays terminated even when gethostname
    // cuts it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        std::snprintf(name, sizeof name, "%s", "this machine");
    std::string description = std::string("Brindle on ") + name;
    // Printable ASCII only: the text goes into XML and router web pages.
    for (char &c : description) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e ||
            c == '<' || c == '>' || c == '&')
            c = '_';
    }
    // The 11-byte prefix leaves 49 bytes for the host name; a longer name is cut, never refused.
    if (description.size() > kDescriptionLength)
        description.resize(kDescriptionLength);
    return description;
}

// config_ is declared before natpmp_, so the NAT-PMP mapping is built from the moved-in port and
// lease.
PortMapper::PortMapper(PortMapConfig config)
    : config_(std::move(config)),
      natpmp_(std::make_unique<NatPmpMapping>(config_.port, config_.lease)) {
    if (config_.description.empty())
        config_.description = mappingDescription();
}

PortMapper::~PortMapper() {
    stop();
}

void PortMapper::start(SteadyTime now) {
    // False leaves the mapper on NAT-PMP alone: no worker descriptor, no UPnP request and no
    // master address request.
    workerRunning_ = worker_.start();
    // A run that ended a moment ago may still be removing its mapping of this
    // port; asked before that, the router could take this mapping and then
    // the removal.
    if (config_.retired != nullptr)
        earlier_ = config_.retired->running();
    startedAt_ = now;
    service(now);
}

bool PortMapper::earlierEnded(SteadyTime now) {
    earlier_.erase(
        std::remove_if(earlier_.begin(), earlier_.end(),
                       [](const std::shared_ptr<WorkerEnd> &end) { return end->ended(); }),
        earlier_.end());
    // The wait runs from start(), so a worker that never marks its end holds this mapper back by
    // at most kEarlierWorkersWait.
    return earlier_.empty() || now - startedAt_ >= kEarlierWorkersWait;
}

void PortMapper::addDescriptors(std::vector<int> &descriptors) const {
    if (stopped_)
        return;
    if (natpmp_->descriptor() >= 0)
        descriptors.push_back(natpmp_->descriptor());
    if (workerRunning_)
        descriptors.push_back(worker_.descriptor());
}

std::optional<SteadyTime> PortMapper::due() const {
    if (stopped_)
        return std::nullopt;
    // Until NAT-PMP starts there is no descriptor to wake on, so the loop is asked to poll every
    // kEarlierWorkersPoll, timed from the real clock.
    if (!natpmpStarted_)
        return std::chrono::steady_clock::now() + kEarlierWorkersPoll;
    return natpmp_->due();
}

void PortMapper::service(SteadyTime now) {
    if (stopped_)
        return;
    if (!natpmpStarted_) {
        if (!earlierEnded(now))
            return;
        natpmpStarted_ = true;
        (void)natpmp_->start(now);
    }
    natpmp_->service(now);
    if (std::optional<MappingEvent> event = natpmp_->takeEvent())
        opened(std::move(*event));
    // upnpAsked_ makes this one-shot: later service() calls never ask again, whatever the outcome.
    if (natpmp_->unavailable() && !upnpAsked_) {
        upnpAsked_ = true;
        if (workerRunning_) {
            UpnpRequest request;
            request.port = config_.port;
            request.boundAddress = config_.boundAddress;
            request.description = config_.description;
            request.lease = config_.lease;
            if (config_.retired != nullptr)
                request.earlier = config_.retired->running();
            worker_.requestUpnp(request);
        } else {
            // With no worker there is nothing left to try; this event carries only the port.
            MappingEvent none;
            none.internalPort = config_.port;
            emit(none);
        }
    }
    if (!workerRunning_)
        return;
    for (WorkerResult &result : worker_.takeResults()) {
        if (result.kind == WorkerResult::Kind::MasterSeen) {
            config_.masterSeen = result.masterSeen;
            // A warning the master server's answer brings: the opened
            // line stands until then.
            if (lastOpened_) {
                // Only a downgrade to NotEnough is emitted; otherwise the earlier opened event
                // stands.
                const MappingEvent judged = judgeOutside(*lastOpened_, config_.masterSeen);
                if (judged.state == MappingState::NotEnough)
                    emit(judged);
            }
            continue;
        }
        MappingEvent &event = result.event;
        if (event.state == MappingState::Opened) {
            opened(std::move(event));
            continue;
        }
        // NAT-PMP's own refusal says more than UPnP's silence.
        if (event.state == MappingState::NoAnswer && !natpmp_->refusal().empty()) {
            event.state = MappingState::Refused;
            event.protocol = Protocol::NatPmp;
            event.note = natpmp_->refusal();
        }
        emit(std::move(event));
    }
}

void PortMapper::opened(MappingEvent event) {
    lastOpened_ = event;
    emit(judgeOutside(std::move(event), config_.masterSeen));
    // Asked once, and only for a public outside address while the master's view is unknown; the
    // answer returns as a MasterSeen result in service().
    if (config_.masterSeen.empty() && config_.askMaster && !masterAsked_ && workerRunning_ &&
        classifyOutside(lastOpened_->outsideAddress) == OutsideKind::Public) {
        masterAsked_ = true;
        worker_.requestMasterAddress(config_.askMaster);
    }
}

void PortMapper::emit(MappingEvent event) {
    // settled_ turns true with the first event of any kind and stays so.
    settled_ = true;
    events_.push_back(std::move(event));
}

std::vector<MappingEvent> PortMapper::takeEvents() {
    std::vector<MappingEvent> taken;
    taken.swap(events_);
    return taken;
}

void PortMapper::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // After the move natpmp_ is null; stopped_ keeps addDescriptors(), due() and service() from
    // touching it.
    if (config_.retired != nullptr && workerRunning_)
        worker_.removeNatPmp(std::move(natpmp_));
    else
        natpmp_->remove(kRemovalWait);
    worker_.stop(config_.retired);
}

}  // namespace brindle::portmap

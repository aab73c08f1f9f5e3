#include "app/core/run_loop.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QByteArray>

#include "app/core/field_check.h"
#include "app/core/list_rows.h"
#include "app/core/run_settings.h"
#include "app/core/run_view.h"
#include "common/net/name_resolver.h"
#include "common/net/poll_runner.h"
#include "master/master_client.h"
#include "master/master_exchange.h"
#include "portmap/port_mapper.h"
#include "portmap/retired_workers.h"
#include "tunnel/password_key.h"
#include "tunnel/tunnel.h"

namespace brindle {

namespace {

// The per-second work follows whole seconds of the run's clock, as it always
// followed whole seconds of the wall clock, but a monotonic clock never goes
// back and so can never hold that work up.
int64_t wholeSecond(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Fits any host text the channel look-up gives, with its terminator.
constexpr size_t kLookupHostSize = 257;
// The longest one wait on a task lasts before the front end is asked again.
constexpr std::chrono::milliseconds kMaxTaskWait{100};
// Bytes of the master server's answer taken as this machine's address.
constexpr size_t kPublicAddressCapacity = 255;

TunnelResult lookupFailure(LookupResult result) {
    return result == LookupResult::NotFound ? TunnelResult::ChannelNotFound
                                            : TunnelResult::MasterUnreachable;
}

// Marks the loop busy for the length of one run, whichever way it leaves.
class BusyFlag {
public:
    explicit BusyFlag(bool &flag) : flag_(flag) { flag_ = true; }
    ~BusyFlag() { flag_ = false; }
    BusyFlag(const BusyFlag &) = delete;
    BusyFlag &operator=(const BusyFlag &) = delete;

private:
    bool &flag_;
};

// The instant the clock reaches the whole second after this one.
TimePoint startOfNextSecond(int64_t second) {
    return TimePoint(std::chrono::seconds(second + 1));
}

// A host bound to loopback is out of every router's reach: nothing to ask.
bool isLoopbackText(const QString &address) {
    const QByteArray text = address.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, text.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

DeviceLister systemDeviceLister() {
    return [](std::vector<CaptureDevice> &devices) { return listCaptureDevices(devices); };
}

RunLoop::RunLoop(RunView &view, RunSettings &settings, const Clock &clock, DeviceLister listDevices)
    : view_(view),
      settings_(settings),
      clock_(clock),
      listDevices_(std::move(listDevices)),
      kickList_(clock),
      maxIdleWait_(kMaxIdleWait),
      retiredWorkers_(std::make_unique<portmap::RetiredWorkers>()) {}

RunLoop::~RunLoop() = default;

void RunLoop::kickPeer(size_t index) {
    if (connectMode_ || !tunnel_)
        return;
    const std::vector<Peer> &peers = tunnel_->peers();
    // The list on screen can be a second older than the peer table.
    if (index >= peers.size())
        return;
    kickList_.add(peers[index].address());
}

RunOutcome RunLoop::run(const RunRequest &request) {
    const BusyFlag busy(busy_);
    const FieldCheck check = checkFields(request.connect, request.address, request.port);
    if (check.modeTaken && request.connect && check.channel)
        view_.setAddressText(check.address);
    if (check.modeTaken)
        connectMode_ = request.connect;
    if (check.failure) {
        view_.showStatus(StatusEvent{*check.failure});
        return RunOutcome::FieldsRefused;
    }
    if (check.triggerWord)
        view_.handleTriggerWord();

    tunnel_ = std::make_unique<Tunnel>(&clock_);
    const QByteArray address = check.address.toLatin1();
    if (connectMode_ && address.isEmpty())
        return endRun(StatusEvent{RunStatus::NoAddress});
    if (!findMaster())
        return cancelRun();

    if (!secureTunnel(connectMode_ ? secure::keyTarget(address.toStdString(), check.port)
                                   : std::string()))
        return endRun(StatusEvent{RunStatus::HostKeyFailed});

    const std::optional<TunnelResult> started = startTunnel(check, address);
    if (!started)
        return cancelRun();
    const TunnelResult result = *started;
    if (result != TunnelResult::Ok) {
        StatusEvent failed{RunStatus::StartFailed};
        failed.startResult = result;
        return endRun(failed);
    }

    if (const std::optional<RunOutcome> failed =
            openInterfaces(request.interfaceData, request.secondInterface))
        return *failed;

    running_ = true;
    view_.showStatus(StatusEvent{RunStatus::Connecting});
    const TimePoint t0 = clock_.now();
    startSecond_ = wholeSecond(t0);
    lastTickSecond_ = startSecond_;
    channel_ = settings_.channel();
    nickname_ = settings_.nickname();
    if (!connectMode_ && settings_.portMapping() && !isLoopbackText(check.address))
        startPortMapping(request, check.address);

    if (!connectMode_ && !channel_.isEmpty() && !claimChannel()) {
        view_.showStatus(StatusEvent{RunStatus::Cancelled});
        view_.clearLocalTotal();
        leaveRunning();
        return RunOutcome::Cancelled;
    }

    if (connectMode_) {
        switch (waitForHost(address)) {
            case WaitOutcome::Connected:
                break;
            case WaitOutcome::Cancelled:
                view_.showStatus(StatusEvent{RunStatus::Cancelled});
                view_.clearLocalTotal();
                leaveRunning();
                return RunOutcome::Cancelled;
            case WaitOutcome::TimedOut: {
                // Silence from a host that was secured before may be an
                // impostor's doing; say so, not just that time ran out.
                tunnel_->refuseDowngrade();
                StatusEvent timedOut{RunStatus::TimedOut};
                if (tunnel_->secureStatus() == SecureStatus::HostNowOpen) {
                    timedOut.status = RunStatus::SecureFailed;
                    timedOut.secure = SecureStatus::HostNowOpen;
                }
                view_.showStatus(timedOut);
                leaveRunning();
                return RunOutcome::TimedOut;
            }
            case WaitOutcome::Refused: {
                StatusEvent refused{RunStatus::SecureFailed};
                refused.secure = tunnel_->secureStatus();
                view_.showStatus(refused);
                leaveRunning();
                return RunOutcome::Refused;
            }
        }
    }

    if (!runMainLoop(request.interfaceData)) {
        view_.clearLists();
        view_.showStatus(StatusEvent{RunStatus::FailedToListen});
        leaveRunning();
        return RunOutcome::CaptureLost;
    }

    view_.clearLists();
    view_.clearLocalTotal();
    const SecureStatus secureStatus = tunnel_->secureStatus();
    RunOutcome outcome = RunOutcome::Disconnected;
    StatusEvent ended{RunStatus::Disconnected};
    if (secureStatus != SecureStatus::None) {
        ended.status = RunStatus::SecureFailed;
        ended.secure = secureStatus;
        outcome = RunOutcome::SecureFailed;
    }
    view_.showStatus(ended);
    leaveRunning();
    return outcome;
}

bool RunLoop::awaitTask(net::PollTask &task) {
    const std::chrono::milliseconds bound =
        std::min(kMaxTaskWait, std::chrono::ceil<std::chrono::milliseconds>(maxIdleWait_));
    std::vector<net::Watch> watches;
    while (!task.finished() && !stopRequested_) {
        watches.clear();
        task.addWatches(watches);
        view_.waitForTask(watches, net::timeUntil(task.deadline(), clock_.now(), bound));
        net::serveReady(task, clock_);
        view_.processEvents();
    }
    return task.finished();
}

std::optional<bool> RunLoop::resolve(const QByteArray &hostText, uint16_t port,
                                     AddressFamilyWanted wanted, SocketAddress &out) {
    net::NameResolver resolver;
    resolver.start(addressQuery(hostText.constData()));
    if (!awaitTask(resolver))
        return std::nullopt;
    return pickResolvedAddress(resolver.addresses(), port, wanted, out);
}

bool RunLoop::findMaster() {
    const uint16_t masterPort = settings_.masterUdpPort().toUShort(nullptr, 10);
    SocketAddress master;
    const std::optional<bool> found =
        resolve(settings_.masterHost().toLatin1(), masterPort, AddressFamilyWanted::Any, master);
    if (!found)
        return false;
    // Without a master server the run still works by address.
    if (*found)
        tunnel_->setMasterAddress(master);
    return true;
}

std::optional<TunnelResult> RunLoop::startTunnel(const FieldCheck &check,
                                                 const QByteArray &address) {
    if (connectMode_ && check.channel)
        return joinChannel(address);
    if (!connectMode_ && address.isEmpty())
        // The IPv6 wildcard takes IPv4 peers too, as mapped addresses.
        return tunnel_->startHosting(SocketAddress::wildcard(AF_INET6, check.port));
    SocketAddress resolved;
    const std::optional<bool> found =
        resolve(address, check.port, AddressFamilyWanted::IPv6, resolved);
    if (!found)
        return std::nullopt;
    if (!*found)
        return TunnelResult::ResolveFailed;
    return connectMode_ ? tunnel_->connectTo(resolved) : tunnel_->startHosting(resolved);
}

std::optional<TunnelResult> RunLoop::joinChannel(const QByteArray &channel) {
    if (!tunnel_->masterKnown())
        return TunnelResult::MasterUnreachable;
    std::optional<MasterQuery> query = lookupQuery(channel.constData());
    if (!query)
        return TunnelResult::MasterUnreachable;
    // Channel look-ups go to the master server's UDP port number, over TCP.
    MasterExchange lookup;
    const SocketAddress master = tunnel_->masterAddress();
    lookup.start(master.data(), master.length(), std::move(*query), clock_.now());
    if (!awaitTask(lookup))
        return std::nullopt;
    char host[kLookupHostSize] = {};
    uint16_t port = 0;
    const LookupResult found = lookup.lookupResult(host, sizeof host - 1, &port);
    if (found != LookupResult::Found)
        return lookupFailure(found);

    SocketAddress hostAddress;
    const std::optional<bool> resolved =
        resolve(QByteArray(host), port, AddressFamilyWanted::IPv6, hostAddress);
    if (!resolved)
        return std::nullopt;
    if (!*resolved)
        return TunnelResult::ResolveFailed;
    return tunnel_->connectToChannel(channel.constData(), hostAddress);
}

bool RunLoop::claimChannel() {
    const std::unique_ptr<LeaseTask> lease = settings_.startChannelLease(clock_.now());
    if (!awaitTask(*lease))
        return false;
    if (lease->result() == MasterResult::Taken) {
        view_.showChannelTaken(channel_);
        channel_.clear();
    }
    tunnel_->setChannel(channel_.toLatin1().constData(), settings_.code().toLatin1().constData());
    return true;
}

RunOutcome RunLoop::cancelRun() {
    view_.showStatus(StatusEvent{RunStatus::Cancelled});
    view_.clearLocalTotal();
    stopRequested_ = false;
    tunnel_.reset();
    return RunOutcome::Cancelled;
}

void RunLoop::leaveRunning() {
    // Both flags go so that the next run starts clean.
    running_ = false;
    stopRequested_ = false;
    // The router's mapping goes before the port is closed.
    portMapper_.reset();
    tunnel_.reset();
}

void RunLoop::startPortMapping(const RunRequest &request, const QString &boundAddress) {
    portmap::PortMapConfig config;
    config.port = tunnel_->localPort();
    // A host bound to one IPv4 address is forwarded to that one.
    in_addr bound{};
    const QByteArray boundText = boundAddress.toLatin1();
    if (inet_pton(AF_INET, boundText.constData(), &bound) == 1 && bound.s_addr != INADDR_ANY)
        config.boundAddress = boundText.toStdString();
    config.masterSeen = request.publicAddress.toStdString();
    config.retired = retiredWorkers_.get();
    if (config.masterSeen.empty()) {
        const MasterEndpoint master = settings_.masterEndpoint();
        // Runs on the mapping's worker thread: only the copied endpoint.
        config.askMaster = [master](const portmap::MappingWorker::Stopping &stopping) {
            MasterExchange exchange;
            startExchange(exchange, master, publicIpQuery(kPublicAddressCapacity),
                          steadyClock().now());
            // In short rounds, so that the end of the run is heard between
            // them and its mapping's removal never waits for the answer.
            while (!exchange.finished() && !stopping())
                net::runOnce(exchange, kMaxTaskWait, steadyClock());
            if (!exchange.finished() || exchange.result() != MasterResult::Ok)
                return std::string();
            return std::string(exchange.line().c_str());
        };
    }
    portMapper_ = std::make_unique<portmap::PortMapper>(std::move(config));
    portMapper_->start(std::chrono::steady_clock::now());
    servicePortMapping();
}

void RunLoop::servicePortMapping() {
    if (!portMapper_)
        return;
    portMapper_->service(std::chrono::steady_clock::now());
    for (const portmap::MappingEvent &event : portMapper_->takeEvents())
        view_.showPortMapping(event);
}

std::optional<RunOutcome> RunLoop::openInterfaces(const QString &interfaceData,
                                                  const QString &secondInterface) {
    const bool autoDetect = interfaceData == QLatin1String(kAutoDetectInterface);
    std::vector<std::string> names;
    if (autoDetect) {
        std::vector<CaptureDevice> devices;
        if (!listDevices_(devices)) {
            view_.handleListingFailure();
            tunnel_.reset();
            return RunOutcome::ListingFailed;
        }
        for (const CaptureDevice &device : devices) {
            if (isAutoDetectable(device))
                names.push_back(device.name);
        }
    } else if (!interfaceData.isEmpty()) {
        names.push_back(interfaceData.toLatin1().toStdString());
    }
    // Detected devices that do not open are passed over; a run may go on
    // with none. Chosen interfaces, the second one included, must open.
    const size_t detected = autoDetect ? names.size() : 0;
    if (!secondInterface.isEmpty())
        names.push_back(secondInterface.toLatin1().toStdString());
    // A stored list that is no port list leaves the system-link port alone.
    const PortRanges injectPorts =
        parsePortRanges(settings_.injectPorts().toStdString()).value_or(systemLinkPorts());
    tunnel_->setInjectPorts(injectPorts);
    // One capture helper serves the whole run with every device it may use.
    const CaptureContext context = prepareCapture(names, captureHelper_, injectPorts);
    for (size_t i = 0; i < names.size(); ++i) {
        CaptureInterface captureInterface(names[i].c_str(), context);
        if (captureInterface.open()) {
            tunnel_->addInterface(std::move(captureInterface));
        } else if (i >= detected) {
            return endRun(StatusEvent{RunStatus::FailedToListen});
        }
    }
    return std::nullopt;
}

RunLoop::WaitOutcome RunLoop::waitForHost(const QByteArray &address) {
    int tries = 1;
    while (!tunnel_->isActive()) {
        const ReadyHandles ready = waitForTraffic(Phase::WaitingForHost);
        if (stopRequested_)
            return WaitOutcome::Cancelled;
        // Bounded like every pass, so that a stream of datagrams at the port
        // cannot keep Stop and the time-out from being reached; a welcome
        // behind a backlog comes a few passes later.
        (void)tunnel_->receive(kDatagramsPerWaitPass, ready);
        if (tunnel_->secureStatus() != SecureStatus::None) {
            if (!answerSecuredHost())
                return WaitOutcome::Refused;
            // The time at the prompt is no time the host took.
            tries = 1;
            lastTickSecond_ = wholeSecond(clock_.now());
        }
        const TimePoint now = clock_.now();
        if (wholeSecond(now) > lastTickSecond_) {
            if (tries == kConnectTries)
                return WaitOutcome::TimedOut;
            ++tries;
            tunnel_->sendJoinAnnouncement(address.constData());
            lastTickSecond_ = wholeSecond(now);
        }
        view_.processEvents();
    }
    return WaitOutcome::Connected;
}

bool RunLoop::runMainLoop(const QString &interfaceData) {
    view_.showLocalTotal(std::nullopt);
    view_.showRemoteTotal(std::nullopt);
    bool interfaceSaved = interfaceData == settings_.lastNic();
    // Automatic detection keeps "*" as the choice and the device it found
    // beside it, so the user can see which one carries the consoles.
    bool detectionSaved = interfaceData != QLatin1String(kAutoDetectInterface);
    if (!connectMode_) {
        tunnel_->setMaxPing(settings_.maxPing());
        tunnel_->setBalancePing(settings_.balancedPing());
        tunnel_->setMaxClients(settings_.maxClients());
    }
    nicknameTicks_ = 0;
    uint64_t localTotal = 0;
    uint64_t remoteTotal = 0;
    // Counted from "Connecting...", so a client that waited for its host
    // shows its lists at once.
    refreshSecond_ = startSecond_;

    while (tunnel_->isActive() && !stopRequested_) {
        const ReadyHandles ready = waitForTraffic(Phase::Running);
        if (!connectMode_)
            enforceKicks();
        const int local = std::max(tunnel_->captureAndForward(kFramesPerPass, true, ready), 0);
        // The capture helper died: nothing captures or injects any more.
        if (captureLost())
            return false;
        if (!interfaceSaved && local > 0) {
            settings_.storeLastNic(interfaceData);
            interfaceSaved = true;
        }
        if (!detectionSaved && local > 0 && tunnel_->interfaces().size() == 1) {
            const QString found = QString::fromLatin1(tunnel_->interfaces().front().deviceName());
            if (found != settings_.detectedNic())
                settings_.storeDetectedNic(found);
            detectionSaved = true;
        }
        const int remote = std::max(tunnel_->receive(kDatagramsPerPass, ready), 0);
        tunnel_->flushDelayQueues();
        const int64_t second = wholeSecond(clock_.now());
        if (second > lastTickSecond_) {
            lastTickSecond_ = second;
            perSecondWork();
        }
        if (second > refreshSecond_) {
            view_.showLists(*tunnel_);
            refreshSecond_ = second;
        }
        if (local != 0) {
            localTotal += static_cast<uint64_t>(local);
            view_.showLocalTotal(localTotal);
        }
        if (remote != 0) {
            remoteTotal += static_cast<uint64_t>(remote);
            view_.showRemoteTotal(remoteTotal);
        }
        view_.processEvents();
    }
    return true;
}

bool RunLoop::captureLost() const {
    const std::vector<CaptureInterface> &interfaces = tunnel_->interfaces();
    return std::any_of(
        interfaces.begin(), interfaces.end(),
        [](const CaptureInterface &captureInterface) { return captureInterface.isLost(); });
}

void RunLoop::enforceKicks() {
    const std::vector<Peer> &peers = tunnel_->peers();
    for (size_t i = peers.size(); i-- > 0;) {
        if (kickList_.contains(peers[i].address()))
            tunnel_->removePeer(i);
    }
}

void RunLoop::perSecondWork() {
    servicePortMapping();
    tunnel_->refreshLanMachines();
    if (!connectMode_) {
        tunnel_->pingPeers();
        if (!channel_.isEmpty())
            tunnel_->sendHostAnnouncement(settings_.channelHidden());
    }
    if (++nicknameTicks_ == kNicknameTicks) {
        nicknameTicks_ = 0;
        if (!nickname_.isEmpty() && static_cast<size_t>(nickname_.size()) <= kNicknameMaxLength)
            tunnel_->sendNick(nickname_.toLatin1().constData());
    }
}

ReadyHandles RunLoop::waitForTraffic(Phase phase) {
    watched_.clear();
    watched_.push_back(tunnel_->socketDescriptor());
    // Handles are read only in the main loop; polling them while waiting
    // for the host would wake at once on every frame and never read it.
    const std::vector<CaptureInterface> &interfaces = tunnel_->interfaces();
    if (phase == Phase::Running) {
        for (const CaptureInterface &captureInterface : interfaces)
            watched_.push_back(captureInterface.selectableFd());
    }
    const size_t mapperPlace = watched_.size();
    std::chrono::nanoseconds wait = std::min(timeToNextDeadline(phase), maxIdleWait_);
    std::optional<portmap::SteadyTime> mapperDue;
    if (portMapper_) {
        portMapper_->addDescriptors(watched_);
        // The mapping keeps its own time, the steady clock, whatever the run's
        // clock is.
        mapperDue = portMapper_->due();
        if (mapperDue)
            wait = std::min(
                wait,
                std::max(std::chrono::nanoseconds(*mapperDue - std::chrono::steady_clock::now()),
                         std::chrono::nanoseconds::zero()));
    }
    const WaitResult result = view_.waitForWork(watched_, wait);
    // The mapping is serviced when it has something to read or its time has
    // come, not in every pass of a busy run.
    if (portMapper_) {
        bool mapperReady = mapperDue && std::chrono::steady_clock::now() >= *mapperDue;
        for (size_t place = mapperPlace; place < watched_.size() && !mapperReady; ++place)
            mapperReady = result.mayBeReadable(place);
        if (mapperReady)
            servicePortMapping();
    }
    ReadyHandles ready;
    ready.socket = result.mayBeReadable(0);
    if (phase == Phase::Running) {
        for (size_t i = 0; i < interfaces.size() && i < ReadyHandles::kKnownInterfaces; ++i) {
            // A handle without a descriptor cannot be waited on: it is read
            // every pass, as it always was.
            if (watched_[i + 1] >= 0 && !result.mayBeReadable(i + 1))
                ready.interfaces &= ~(uint64_t{1} << i);
        }
    }
    return ready;
}

std::chrono::nanoseconds RunLoop::timeToNextDeadline(Phase phase) const {
    TimePoint deadline = startOfNextSecond(lastTickSecond_);
    if (phase == Phase::Running) {
        deadline = std::min(deadline, startOfNextSecond(refreshSecond_));
        // Balanced datagrams are released by the pass after they fall due.
        if (const std::optional<TimePoint> due = tunnel_->nextDelayDue())
            deadline = std::min(deadline, *due);
    }
    return std::max(std::chrono::nanoseconds(deadline - clock_.now()),
                    std::chrono::nanoseconds::zero());
}

bool RunLoop::secureTunnel(const std::string &target) {
    std::string password = settings_.sessionPassword();
    if (connectMode_) {
        ClientSecurity security;
        security.password = password;
        security.rememberedKeysFile = settings_.rememberedKeysFile().toStdString();
        security.target = target;
        security.requireSecured = settings_.requireSecured();
        secure::wipe(password);
        tunnel_->secureJoining(std::move(security));
        tunnel_->setSecureEvents([this](SecureEvent event, const SocketAddress &source) {
            view_.secureEvent(event, peerAddressText(source));
        });
        return true;
    }
    const std::string keyFile = settings_.hostKeyFile().toStdString();
    std::optional<secure::HostKey> hostKey = secure::readHostKey(keyFile);
    if (!password.empty()) {
        const std::optional<secure::HostKey> made = secure::makeHostKey(password, hostKey);
        secure::wipe(password);
        // Kept, so that the salt, and with it the keys clients remember,
        // outlive this run.
        if (!made ||
            ((!hostKey || made->key != hostKey->key) && !secure::writeHostKey(keyFile, *made))) {
            return false;
        }
        hostKey = made;
    }
    if (hostKey) {
        tunnel_->secureHosting(*hostKey);
        tunnel_->setSecureEvents([this](SecureEvent event, const SocketAddress &source) {
            view_.secureEvent(event, peerAddressText(source));
        });
    }
    return true;
}

bool RunLoop::answerSecuredHost() {
    if (tunnel_->secureStatus() != SecureStatus::PasswordNeeded &&
        tunnel_->secureStatus() != SecureStatus::KeyRefused)
        return false;
    std::optional<RunView::PasswordAnswer> answer = view_.askPassword();
    if (!answer || answer->password.empty())
        return false;
    tunnel_->providePassword(answer->password, answer->remember);
    secure::wipe(answer->password);
    return true;
}

RunOutcome RunLoop::endRun(const StatusEvent &event) {
    view_.showStatus(event);
    tunnel_.reset();
    return RunOutcome::StartFailed;
}

}  // namespace brindle

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/core/kick_list.h"
#include "app/core/run_view.h"
#include "common/clock.h"
#include "common/net/poll_task.h"
#include "common/net/socket_address.h"
#include "tunnel/capture_interface.h"
#include "tunnel/ready_handles.h"
#include "tunnel/tunnel_result.h"

namespace brindle {

namespace portmap {
class PortMapper;
class RetiredWorkers;
}  // namespace portmap

class RunSettings;
class RunView;
class Tunnel;
struct FieldCheck;

// Work caps of one main-loop pass, so that steady traffic never starves the
// window.
constexpr int kFramesPerPass = 15;
constexpr int kDatagramsPerPass = 15;
// Datagrams read per pass while a client waits for its welcome.
constexpr int kDatagramsPerWaitPass = 64;
// The longest one idle wait lasts, whatever the run's deadlines say: a bound
// on how late anything without a deadline of its own is noticed.
constexpr std::chrono::milliseconds kMaxIdleWait{100};
// The bound for a run under a test's clock, whose deadlines say nothing about
// real time: such a test sets it with setMaxIdleWait.
constexpr std::chrono::milliseconds kMaxIdleWaitOtherClock{1};
// Whole seconds after which a client gives up waiting for its host.
constexpr int kConnectTries = 30;
// Per-second ticks between two nickname broadcasts.
constexpr int kNicknameTicks = 5;

// The interface user data that selects automatic detection.
constexpr char kAutoDetectInterface[] = "*";

// Lists the capture devices; false when they cannot be listed at all.
using DeviceLister = std::function<bool(std::vector<CaptureDevice> &devices)>;
DeviceLister systemDeviceLister();

// What the user asked for: the fields as typed when Host or Connect was
// pressed.
struct RunRequest {
    bool connect = false;
    QString address;
    // Empty means the default port.
    QString port;
    // kAutoDetectInterface, a device name, or empty for no capture at all
    // (headless use; the window always names one).
    QString interfaceData;
    // An interface opened beside the first, empty for none: an emulator
    // endpoint next to a device, so one run serves both.
    QString secondInterface{};
    // The address the master server sees this machine as, when the front
    // end knows it; otherwise a hosting run asks for it itself.
    QString publicAddress{};
};

// The run loop behind Host and Connect: checks the fields, creates and starts
// one Tunnel, opens the capture interfaces, waits for the host's welcome on a
// connect run, then drives the Tunnel pass after pass until it is stopped or
// the Tunnel ends, leaving the outcome as the status text. A front end calls
// run() and gets control back through RunView::processEvents, from where it
// may call requestStop() and kickPeer(). One object serves any number of runs
// in turn; the kick list lasts across them.
class RunLoop {
public:
    // view, settings and clock must outlive the loop. The clock drives the
    // per-second work, the connect time-out and the kick list, and is handed
    // to the Tunnel.
    RunLoop(RunView &view, RunSettings &settings, const Clock &clock, DeviceLister listDevices);
    ~RunLoop();
    RunLoop(const RunLoop &) = delete;
    RunLoop &operator=(const RunLoop &) = delete;

    // One whole run; returns how it ended. Not re-entrant.
    RunOutcome run(const RunRequest &request);

    // Ends the run at its next pass. Outside a run, it ends the next run as
    // soon as that starts waiting or looping.
    void requestStop() { stopRequested_ = true; }
    bool stopRequested() const { return stopRequested_; }
    // From "Connecting..." to the end of the run.
    bool running() const { return running_; }
    // For the whole of run(), the name look-ups and master server requests
    // before "Connecting..." included: a Stop pressed then must stop this
    // run, not start another inside it.
    bool busy() const { return busy_; }
    // Whether the current or last run connects (true) or hosts (false).
    bool connectMode() const { return connectMode_; }
    // The Tunnel of the current run, or null outside one.
    const Tunnel *activeTunnel() const { return tunnel_.get(); }

    // Hosting: keeps the peer at index out for the kick list's lifetime; the
    // next pass removes it. Does nothing on a connect run, outside a run or
    // for an index that no longer exists.
    void kickPeer(size_t index);
    bool isKicked(const SocketAddress &address) { return kickList_.contains(address); }
    const KickList &kickList() const { return kickList_; }

    // Replaces kMaxIdleWait as the bound of one idle wait; a run under a
    // test's clock sets kMaxIdleWaitOtherClock or its own.
    void setMaxIdleWait(std::chrono::nanoseconds limit) { maxIdleWait_ = limit; }

    // A capture helper started before this process gave up its capabilities
    // (the headless relay under a service manager). Runs open their devices
    // through it instead of starting a helper of their own.
    void useCaptureHelper(std::shared_ptr<CaptureHelperSession> helper) {
        captureHelper_ = std::move(helper);
    }

private:
    enum class WaitOutcome { Connected, Cancelled, TimedOut, Refused };
    // Waiting for the host's welcome reads only the socket; running reads
    // the capture handles too and releases delayed datagrams.
    enum class Phase { WaitingForHost, Running };

    // Runs a started task while the front end goes on handling input;
    // false when Stop came first (the task is then left unfinished).
    bool awaitTask(net::PollTask &task);
    // Resolves hostText as the Tunnel's own resolution would; nothing when
    // Stop came first, false inside when the name gave no address.
    std::optional<bool> resolve(const QByteArray &hostText, uint16_t port,
                                AddressFamilyWanted wanted, SocketAddress &out);
    // The master server's UDP address for the Tunnel; false when Stop came
    // first. A name that gives no address leaves the master unknown.
    bool findMaster();
    // Starts the Tunnel as the fields say; nothing when Stop came first.
    std::optional<TunnelResult> startTunnel(const FieldCheck &check, const QByteArray &address);
    // A channel's host from the master server, then the join.
    std::optional<TunnelResult> joinChannel(const QByteArray &channel);
    // Hosting with a channel: false when Stop came during the check.
    bool claimChannel();
    // Stop came before the run could go on: "Cancelled!".
    RunOutcome cancelRun();
    // Nothing when the run may go on.
    std::optional<RunOutcome> openInterfaces(const QString &interfaceData,
                                             const QString &secondInterface);
    // Secures the new Tunnel where the settings say so; false when a host's
    // password cannot be turned into its key.
    // target: what a client joins, as its remembered keys are kept.
    bool secureTunnel(const std::string &target);
    // Joining: a secured host asked for a password or refused; false when
    // the wait is over.
    bool answerSecuredHost();
    WaitOutcome waitForHost(const QByteArray &address);
    // False when the run lost its capture device (its helper died).
    bool runMainLoop(const QString &interfaceData);
    bool captureLost() const;
    void enforceKicks();
    void perSecondWork();
    // Starts every pass: sleeps on what this phase reads (the socket, and
    // the capture handles in the main loop) until one is readable or the
    // next work falls due by the clock, and gives which of them the pass
    // should read. A handle with input ends the wait at once, so a busy run
    // never sleeps; an idle one never spins.
    ReadyHandles waitForTraffic(Phase phase);
    // How long the loop may sleep before timed work falls due: the next
    // whole second, and in the main loop the next delayed datagram.
    std::chrono::nanoseconds timeToNextDeadline(Phase phase) const;
    // Hosting: asks the home router to forward the bound port, without
    // waiting for its answer.
    void startPortMapping(const RunRequest &request, const QString &boundAddress);
    // Hands what the router answered to the view.
    void servicePortMapping();
    // Ends a run that never reached "Connecting...", showing event.
    RunOutcome endRun(const StatusEvent &event);
    // Ends a run after "Connecting...". Destroying the Tunnel tells its peers
    // "done" when it is still active.
    void leaveRunning();

    RunView &view_;
    RunSettings &settings_;
    const Clock &clock_;
    DeviceLister listDevices_;
    KickList kickList_;
    std::chrono::nanoseconds maxIdleWait_;
    std::shared_ptr<CaptureHelperSession> captureHelper_;

    // Mapping workers that a run's end left to finish a call to the router
    // and remove what it made; waited for, within a bound, when the loop
    // goes, so that Stop never waits for the router.
    std::unique_ptr<portmap::RetiredWorkers> retiredWorkers_;
    std::unique_ptr<Tunnel> tunnel_;
    // Lives from "Connecting..." to the end of a hosting run; removes the
    // router's mapping when it goes.
    std::unique_ptr<portmap::PortMapper> portMapper_;
    bool connectMode_ = false;
    bool stopRequested_ = false;
    bool running_ = false;
    bool busy_ = false;

    // The descriptors of the last wait, kept so that waiting allocates
    // nothing per pass.
    std::vector<int> watched_;

    // State of the current run.
    int64_t startSecond_ = 0;
    int64_t lastTickSecond_ = 0;
    int64_t refreshSecond_ = 0;
    QString channel_;
    QString nickname_;
    int nicknameTicks_ = 0;
};

}  // namespace brindle

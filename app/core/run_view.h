#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/core/input_wait.h"
#include "common/net/poll_task.h"
#include "portmap/mapping_event.h"
#include "tunnel/secure_session.h"
#include "tunnel/tunnel_result.h"

namespace brindle {

class Tunnel;

// What the status label says, as data; status::text gives its words.
enum class RunStatus {
    UseSettingsForChannels,  // a host run was given a channel name
    InvalidPort,
    NoAddress,
    StartFailed,  // the Tunnel's start gave StatusEvent::startResult
    FailedToListen,
    Connecting,
    Cancelled,
    TimedOut,
    Disconnected,
    HostKeyFailed,  // a host's password could not be kept as its key
    SecureFailed,   // the secured session failed: StatusEvent::secure says how
};

struct StatusEvent {
    RunStatus status = RunStatus::Connecting;
    TunnelResult startResult = TunnelResult::Ok;
    SecureStatus secure = SecureStatus::None;
};

// A packet total of the main loop; nothing while none has been counted.
using PacketTotal = std::optional<uint64_t>;

// How a run ended.
enum class RunOutcome {
    FieldsRefused,  // the address or port field; nothing was started
    StartFailed,    // no address, the Tunnel's start, the host key or the capture device
    ListingFailed,  // automatic detection could not list the devices
    Cancelled,      // stopped while waiting for the host
    TimedOut,       // the host never answered
    Refused,        // a secured host wanted a password that was not given or was wrong
    CaptureLost,    // the capture device went away while running
    SecureFailed,   // the secured session failed after it ran
    Disconnected,   // stopped, or the Tunnel ended, after it ran
};

// What a run shows and asks of its front end, as typed events: the window
// puts them on its labels, lists and message boxes through the status-text
// functions; a headless front end prints them. Every call comes from inside
// RunLoop::run on the thread that called it.
class RunView {
public:
    virtual ~RunView() = default;

    // The first status label: progress and errors.
    virtual void showStatus(const StatusEvent &event) = 0;
    // The first status label again: the remote packet total.
    virtual void showRemoteTotal(PacketTotal total) = 0;
    // The second label: the local packet total.
    virtual void showLocalTotal(PacketTotal total) = 0;
    // The second label goes empty.
    virtual void clearLocalTotal() = 0;
    // A connect run to a channel uses its name lower-cased and shows it so.
    virtual void setAddressText(const QString &text) = 0;
    // The address field held one of the trigger words.
    virtual void handleTriggerWord() = 0;
    // At most once a second while the run is in its main loop; the Tunnel
    // stays unchanged for the length of the call.
    virtual void showLists(const Tunnel &tunnel) = 0;
    // The run has ended: both lists go empty.
    virtual void clearLists() = 0;
    // Hosting: the configured channel belongs to another installation. The
    // run goes on without it once this returns.
    virtual void showChannelTaken(const QString &channel) = 0;
    // Automatic detection could not list the capture devices. The window
    // ends the process here; if this returns, the run ends without a text.
    virtual void handleListingFailure() = 0;
    // A secured host asks for a password this client does not know. The
    // password typed, and whether to remember its key; nothing to give up,
    // which ends the run with "Error: Host needs a password.".
    struct PasswordAnswer {
        std::string password;
        bool remember = false;
    };
    virtual std::optional<PasswordAnswer> askPassword() { return std::nullopt; }
    // Hosting: what the home router made of forwarding the port, as soon
    // as it is known and whenever it changes. Hosting never waits for it.
    virtual void showPortMapping(const portmap::MappingEvent &) {}
    // Something a secured host noticed about a source; for a log.
    virtual void secureEvent(SecureEvent, const QString &) {}
    // Called at the end of every pass: handle pending input without waiting.
    // Stop, kicks and closing reach the run through here and through
    // waitForWork.
    virtual void processEvents() = 0;
    // Called at the start of every pass: sleeps until one of the
    // descriptors (the Tunnel's socket, the capture handles) is readable or
    // maxWait has passed, and tells which were readable, so that the pass
    // reads only those. A front end also wakes for its own input (a button,
    // a signal) and handles it here or in the processEvents that follows.
    // Returning early is always allowed, and so is not knowing which
    // descriptors were readable; sleeping past maxWait delays the run's
    // timed work.
    virtual WaitResult waitForWork(const std::vector<int> &descriptors,
                                   std::chrono::nanoseconds maxWait) {
        return inputWait_.wait(descriptors, maxWait);
    }
    // Called while the run waits on network work of its own before it can
    // go on (a name look-up, a request to the master server): sleeps until
    // one of the watches is ready or maxWait has passed, waking for the
    // front end's input as waitForWork does, so that Stop is heard at once.
    virtual void waitForTask(const std::vector<net::Watch> &watches,
                             std::chrono::nanoseconds maxWait) {
        waitForWatches(watches, maxWait);
    }

private:
    InputWait inputWait_;
};

}  // namespace brindle

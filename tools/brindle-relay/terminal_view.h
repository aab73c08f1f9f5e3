#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include "app/core/run_view.h"
#include "common/clock.h"

namespace brindle {
class RunLoop;
}

namespace brindle::relay {

// The packet totals and the list rows are printed at most this often.
constexpr std::chrono::milliseconds kTotalsInterval{1000};
// How often a pass looks for a stop request (signal, duration); the loop
// runs many passes per millisecond under load, a syscall each would show.
constexpr std::chrono::milliseconds kStopCheckInterval{10};

// The run loop's front end on a terminal: each status is a line on standard
// output, in the window's words, when it changes; the packet totals follow
// at most once a second, the list rows once a second when verbose, and
// warnings go to standard error.
class TerminalView : public RunView {
public:
    // out, err and clock must outlive the view.
    TerminalView(std::FILE *out, std::FILE *err, const Clock &clock, bool verbose);

    // The run to stop, and what tells it to: asked at most every
    // kStopCheckInterval while the run waits or loops.
    void attach(RunLoop &loop, std::function<bool()> shouldStop);
    // What ends the run's idle waits early besides its own descriptors: a
    // descriptor that turns readable on a stop request (or -1), and the time
    // the run is to stop by itself.
    void wakeForStop(int descriptor, std::optional<TimePoint> stopAt);

    void showStatus(const StatusEvent &event) override;
    void showRemoteTotal(PacketTotal total) override;
    void showLocalTotal(PacketTotal total) override;
    void clearLocalTotal() override;
    void setAddressText(const QString &) override {}
    void handleTriggerWord() override {}
    void showLists(const Tunnel &tunnel) override;
    void clearLists() override {}
    void showChannelTaken(const QString &channel) override;
    void handleListingFailure() override;
    void processEvents() override;
    void secureEvent(SecureEvent event, const QString &source) override;
    void showPortMapping(const portmap::MappingEvent &event) override;
    WaitResult waitForWork(const std::vector<int> &descriptors,
                           std::chrono::nanoseconds maxWait) override;
    void waitForTask(const std::vector<net::Watch> &watches,
                     std::chrono::nanoseconds maxWait) override;

private:
    void printLine(std::FILE *stream, const QString &text);
    // Prints text on the status line (or the local line) unless it is the
    // last one printed there; pending totals go first.
    void printChanged(QString &lastLine, const QString &text);
    // Prints the totals that changed; unless forced, only when the last
    // totals are kTotalsInterval old.
    void flushTotals(bool force);

    std::FILE *out_;
    std::FILE *err_;
    const Clock &clock_;
    bool verbose_;
    RunLoop *loop_ = nullptr;
    std::function<bool()> shouldStop_;
    int stopDescriptor_ = -1;
    std::vector<int> watched_;
    InputWait inputWait_;
    std::optional<TimePoint> stopAt_;

    QString lastStatusLine_;
    QString lastLocalLine_;
    // Counts waiting for the next printed line; made into text only then, so
    // that a busy run's passes do no formatting.
    PacketTotal pendingRemote_;
    PacketTotal pendingLocal_;
    std::optional<TimePoint> lastTotalsAt_;
    std::optional<TimePoint> lastStopCheck_;
    // Until a wait has watched the stop descriptor and found it quiet, a
    // stop may be due and is asked for.
    bool stopMayBeDue_ = true;
};

}  // namespace brindle::relay

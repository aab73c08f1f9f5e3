/*
 * Prints a run's events to two terminal streams and folds stop requests into the run loop's waits.
 * Status text goes through printChanged, which skips repeats and first forces out pending packet
 * totals. Totals are kept as counts and formatted by flushTotals at most once per kTotalsInterval
 * unless forced. waitForWork and waitForTask watch the stop descriptor and cap each wait at the
 * stop time. processEvents is throttled to kStopCheckInterval and asks shouldStop_ only when a
 * wait may have ended because of a stop, so attach and wakeForStop must precede the run.
 */
#include "terminal_view.h"

#include <algorithm>

#include <QByteArray>
#include <QStringList>

#include "app/core/input_wait.h"
#include "app/core/list_rows.h"
#include "app/core/refusal_text.h"
#include "app/core/run_loop.h"
#include "app/core/run_view.h"
#include "app/core/status_texts.h"
#include "tunnel/tunnel.h"

namespace brindle::relay {

TerminalView::TerminalView(std::FILE *out, std::FILE *err, const Clock &clock, bool verbose)
    : out_(out), err_(err), clock_(clock), verbose_(verbose) {}

void TerminalView::attach(RunLoop &loop, std::function<bool()> shouldStop) {
    loop_ = &loop;
    shouldStop_ = std::move(shouldStop);
}

// The flush makes each line visible at once when output goes to a pipe or file, where stdio would
// otherwise hold it in a buffer.
void TerminalView::printLine(std::FILE *stream, const QString &text) {
    // One write for the whole text, so that a reader never sees half a block.
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void TerminalView::printChanged(QString &lastLine, const QString &text) {
    // Totals first, so that the last ones are never lost behind the end.
    flushTotals(true);
    // flushTotals also updates lastStatusLine_ and lastLocalLine_, so the comparison is against
    // whatever was printed last on that line, status or total.
    if (text == lastLine)
        return;
    lastLine = text;
    printLine(out_, text);
}

void TerminalView::showStatus(const StatusEvent &event) {
    printChanged(lastStatusLine_, status::text(event));
    // What a user of the relay does about it; the window has its own ways.
    if (event.status == RunStatus::SecureFailed && event.secure == SecureStatus::KeyRefused)
        printLine(out_, QStringLiteral("Pass the host's new password with --password-file."));
    if (event.status == RunStatus::SecureFailed && event.secure == SecureStatus::HostNowOpen)
        printLine(out_, QStringLiteral("To join it openly, forget its key with --forget-key."));
}

// A total that tests true is only stored, to be printed by flushTotals. One that tests false is
// printed at once through printChanged, which suppresses it if it equals the last status line.
void TerminalView::showRemoteTotal(PacketTotal total) {
    if (total)
        pendingRemote_ = total;
    else
        printChanged(lastStatusLine_, status::remoteTotal(total));
}

void TerminalView::showLocalTotal(PacketTotal total) {
    if (total)
        pendingLocal_ = total;
    else
        printChanged(lastLocalLine_, status::localTotal(total));
}

// The forced flush prints a pending local total before the line's memory is cleared.
void TerminalView::clearLocalTotal() {
    flushTotals(true);
    // An empty label has nothing to print; the next text counts as a change.
    lastLocalLine_.clear();
}

void TerminalView::flushTotals(bool force) {
    if (!pendingRemote_ && !pendingLocal_)
        return;
    const TimePoint now = clock_.now();
    // For example, with totals last printed at 0.4 s, an unforced call at 1.2 s sees 0.8 s < 1 s
    // and prints nothing. At 1.4 s both pending totals print and lastTotalsAt_ becomes 1.4 s.
    if (!force && lastTotalsAt_ && now - *lastTotalsAt_ < kTotalsInterval)
        return;
    lastTotalsAt_ = now;
    if (pendingLocal_) {
        lastLocalLine_ = status::localTotal(pendingLocal_);
        printLine(out_, lastLocalLine_);
        pendingLocal_.reset();
    }
    // The remote total shares lastStatusLine_ with status texts, so a later status is printed
    // unless it equals this total's text.
    if (pendingRemote_) {
        lastStatusLine_ = status::remoteTotal(pendingRemote_);
        printLine(out_, lastStatusLine_);
        pendingRemote_.reset();
    }
}

void TerminalView::showLists(const Tunnel &tunnel) {
    if (!verbose_)
        return;
    const QStringList local = localRows(tunnel);
    // Without an attached loop the rows are built as if not in connect mode.
    const std::vector<RemoteRow> remote =
        remoteRows(tunnel, loop_ != nullptr && loop_->connectMode());
    QString block = QStringLiteral("Local consoles: %1").arg(local.size());
    for (const QString &row : local)
        block += QStringLiteral("\n  ") + row;
    block += QStringLiteral("\nPeers: %1").arg(tunnel.peers().size());
    // A peer's own row carries its link figures; its console rows do not.
    for (size_t i = 0; i < remote.size(); ++i) {
        const RemoteRow &row = remote[i];
        block += QStringLiteral("\n  ") + row.text;
        // Figures and the secured or open label go on a row whose peerIndex differs from the row
        // before it. For example, peer indices 0, 0, 1 get them on rows 0 and 2.
        if (i == 0 || remote[i - 1].peerIndex != row.peerIndex) {
            block += QStringLiteral("  ") + row.figures + QStringLiteral("  ") +
                     (tunnel.peers()[row.peerIndex].secured() ? status::sessionSecured()
                                                              : status::sessionOpen());
        }
    }
    const DropCounters &drops = tunnel.drops();
    // Shown once anything was turned away, so a quiet run prints the rows
    // alone.
    if (drops.unprovenEvicted + drops.consoleBound + drops.rateLimited + drops.clientLimit +
            drops.badDatagram !=
        0) {
        block += QStringLiteral(
                     "\nDropped: unproven evicted %1, console bound %2, rate limit %3, "
                     "client limit %4, bad datagram %5")
                     .arg(drops.unprovenEvicted)
                     .arg(drops.consoleBound)
                     .arg(drops.rateLimited)
                     .arg(drops.clientLimit)
                     .arg(drops.badDatagram);
    }
    const QString refused = refusedFramesText(tunnel.injectRefusals());
    if (!refused.isEmpty())
        block += QLatin1Char('\n') + refused;
    // Like the drop line, the endpoint line appears only when dropped() reports something.
    const EndpointCounters endpoint = endpointCounters(tunnel.interfaces());
    if (endpoint.dropped() != 0) {
        block += QStringLiteral(
                     "\nEndpoint dropped: oversized %1, empty %2, not system link %3, "
                     "not learnable %4, table full %5, too large to send %6, "
                     "flood bounded %7, refused to send %8")
                     .arg(endpoint.droppedOversized)
                     .arg(endpoint.droppedEmpty)
                     .arg(endpoint.droppedNotSystemLink)
                     .arg(endpoint.droppedStranger)
                     .arg(endpoint.droppedNoRoom)
                     .arg(endpoint.oversizedNotSent)
                     .arg(endpoint.floodBounded)
                     .arg(endpoint.refusedNotSent);
    }
    printLine(out_, block);
}

void TerminalView::showChannelTaken(const QString &channel) {
    printLine(err_, QStringLiteral("Channel taken: Someone else is already using channel ") +
                        channel + QStringLiteral(". You will not be able to host using it."));
}

void TerminalView::handleListingFailure() {
    printLine(err_,
              QStringLiteral("No interfaces found! Make sure winpcap is installed and running."));
}

// Only stores the values; they take effect in the next waitForWork or waitForTask.
void TerminalView::wakeForStop(int descriptor, std::optional<TimePoint> stopAt) {
    stopDescriptor_ = descriptor;
    stopAt_ = stopAt;
}

WaitResult TerminalView::waitForWork(const std::vector<int> &descriptors,
                                     std::chrono::nanoseconds maxWait) {
    // The stop descriptor goes last, so the run's descriptors keep their
    // places in the answer.
    watched_.assign(descriptors.begin(), descriptors.end());
    watched_.push_back(stopDescriptor_);
    if (stopAt_)
        maxWait = std::min(maxWait, std::chrono::nanoseconds(*stopAt_ - clock_.now()));
    const WaitResult result = inputWait_.wait(watched_, maxWait);
    // A signal or the stop time may be what ended the wait: the pass that
    // follows asks at once. A wait that saw neither leaves nothing to ask.
    stopMayBeDue_ = stopDescriptor_ < 0 || !result.isKnown() ||
                    result.mayBeReadable(descriptors.size()) ||
                    (stopAt_ && clock_.now() >= *stopAt_);
    // Clearing lastStopCheck_ lets the next processEvents bypass the kStopCheckInterval throttle
    // and ask right away.
    if (stopMayBeDue_)
        lastStopCheck_.reset();
    return result;
}

void TerminalView::waitForTask(const std::vector<net::Watch> &watches,
                               std::chrono::nanoseconds maxWait) {
    std::vector<net::Watch> watched = watches;
    // A stop signal ends a look-up or a request at once.
    if (stopDescriptor_ >= 0)
        watched.push_back({stopDescriptor_, net::kReadable});
    if (stopAt_)
        maxWait = std::min(maxWait, std::chrono::nanoseconds(*stopAt_ - clock_.now()));
    waitForWatches(watched, maxWait);
    // waitForWatches returns nothing to inspect, so after it a stop is always treated as possibly
    // due.
    stopMayBeDue_ = true;
    lastStopCheck_.reset();
}

void TerminalView::processEvents() {
    const TimePoint now = clock_.now();
    // Within kStopCheckInterval of the last check this returns early, which also delays the
    // unforced totals flush. For example, after a check at 0 ms a call at 4 ms returns.
    if (lastStopCheck_ && now - *lastStopCheck_ < kStopCheckInterval)
        return;
    lastStopCheck_ = now;
    // shouldStop_ is asked only when a stop may be due, a loop is attached and no stop is already
    // requested, so requestStop is not repeated while one stands.
    if (stopMayBeDue_ && loop_ != nullptr && shouldStop_ && !loop_->stopRequested() &&
        shouldStop_())
        loop_->requestStop();
    flushTotals(false);
}

void TerminalView::showPortMapping(const portmap::MappingEvent &event) {
    // The forced flush keeps pending totals ahead of the mapping line in the output.
    flushTotals(true);
    printLine(out_, QString::fromStdString(portmap::mappingLine(event)));
}

void TerminalView::secureEvent(SecureEvent event, const QString &source) {
    // Refusals and throttling go to standard error in every case; a secured join is printed on
    // standard output only when verbose.
    switch (event) {
        case SecureEvent::PlainHelloIgnored:
            printLine(err_, QStringLiteral("Ignored a plain hello from %1: this session needs a "
                                           "password.")
                                .arg(source));
            break;
        case SecureEvent::ProofFailed:
            printLine(err_, QStringLiteral("Wrong password from %1.").arg(source));
            break;
        case SecureEvent::SourceThrottled:
            printLine(err_, QStringLiteral("Too many wrong passwords from %1: ignored for a while.")
                                .arg(source));
            break;
        case SecureEvent::PeerJoined:
            if (verbose_)
                printLine(out_, QStringLiteral("Secured join from %1.").arg(source));
            break;
    }
}

}  // namespace brindle::relay

/*
 * Keeps track of which capture devices have carried console traffic, opening one capture backend
 * per device and reading it from a socket notifier on this object's thread. rescan lists the
 * devices, ends watches whose device is gone or lost, and opens watches for devices not watched,
 * seen or failed. readWatch reads frames until one passes the relayed-frame check, then records
 * the device in seen_, emits consolesSeen and ends the watch. Ended watches are flagged first and
 * erased later by dropFinished. Rescans come from link-change notifications after a short settle
 * delay, or from a fallback timer.
 */
#include "app/console_watch.h"

#include <unistd.h>

#include <algorithm>

#include <QSocketNotifier>

#include "app/platform/link_changes.h"
#include "tunnel/capture_backend.h"
#include "tunnel/capture_interface.h"
#include "tunnel/tunnel.h"

namespace {

// Frames read per wake-up; the first system-link one settles the device.
constexpr int kFramesPerWake = 16;
// Delay from the first link change of a burst to the single rescan it triggers.
constexpr int kRescanSettleMs = 300;
// Only where the system cannot report device changes.
constexpr int kRescanFallbackMs = 10000;

}  // namespace

struct ConsoleWatch::Watch {
    std::string device;
    // Declared before notifier, so the notifier is destroyed first and never outlives the
    // descriptor it polls.
    std::unique_ptr<brindle::CaptureBackend> backend;
    std::unique_ptr<QSocketNotifier> notifier;
    // Set when the watch is over; the Watch itself stays in watches_ until dropFinished erases it.
    bool finished = false;
};

ConsoleWatch::ConsoleWatch(brindle::DeviceLister listDevices, QObject *parent)
    : QObject(parent), listDevices_(std::move(listDevices)), frame_(brindle::kFrameBufferSize) {
    rescanSoon_.setSingleShot(true);
    rescanSoon_.setInterval(kRescanSettleMs);
    connect(&rescanSoon_, &QTimer::timeout, this, &ConsoleWatch::rescan);
    // Without a valid link-change socket, start() runs the fallback timer instead.
    linkChanges_ = brindle::openLinkChangeSocket();
    if (linkChanges_.isValid()) {
        linkNotifier_ = new QSocketNotifier(linkChanges_.get(), QSocketNotifier::Read, this);
        connect(linkNotifier_, &QSocketNotifier::activated, this, [this] {
            // Reading the pending notifications stops the notifier from firing again at once for
            // the same data.
            brindle::drainLinkChanges(linkChanges_.get());
            // Counted from the first change of a burst: devices that keep
            // changing must not put the rescan off for ever.
            if (running_ && !rescanSoon_.isActive())
                rescanSoon_.start();
        });
    } else {
        rescanFallback_.setInterval(kRescanFallbackMs);
        connect(&rescanFallback_, &QTimer::timeout, this, &ConsoleWatch::rescan);
    }
}

ConsoleWatch::~ConsoleWatch() {
    watches_.clear();
    // Before the descriptor it watches closes.
    delete linkNotifier_;
}

// Rescans at once, so devices already present are watched without waiting for a change.
void ConsoleWatch::start() {
    running_ = true;
    if (!linkChanges_.isValid())
        rescanFallback_.start();
    rescan();
}

void ConsoleWatch::stop() {
    running_ = false;
    rescanSoon_.stop();
    rescanFallback_.stop();
    // seen_ and failed_ are kept, so a later start still skips those devices.
    watches_.clear();
}

// Finished watches still waiting for dropFinished are left out.
std::vector<std::string> ConsoleWatch::watchedDevices() const {
    std::vector<std::string> names;
    for (const auto &watch : watches_)
        if (!watch->finished)
            names.push_back(watch->device);
    return names;
}

void ConsoleWatch::rescan() {
    if (!running_)
        return;
    std::vector<brindle::CaptureDevice> devices;
    // When listing fails, the watches stay as they are and nothing is emitted.
    if (!listDevices_(devices))
        return;
    // Emitted with every listed device, before the auto-detect filter.
    emit devicesListed(devices);
    std::set<std::string> present;
    for (const brindle::CaptureDevice &device : devices)
        if (brindle::isAutoDetectable(device))
            present.insert(device.name);

    // A device that went away is opened afresh when it comes back.
    for (auto &watch : watches_)
        if (present.count(watch->device) == 0 || watch->backend->lost())
            watch->finished = true;
    dropFinished();
    // Erasing returns the next iterator, so the walk stays valid while removing.
    for (auto it = failed_.begin(); it != failed_.end();)
        it = present.count(*it) == 0 ? failed_.erase(it) : std::next(it);

    std::vector<std::string> fresh;
    for (const std::string &name : present) {
        const bool watched = std::any_of(watches_.begin(), watches_.end(),
                                         [&](const auto &watch) { return watch->device == name; });
        // Example: with eth0 watched and eth1 in seen_, fresh stays empty and prepareWatch is
        // never called.
        if (!watched && seen_.count(name) == 0 && failed_.count(name) == 0)
            fresh.push_back(name);
    }
    if (fresh.empty())
        return;
    // One helper for the devices found together.
    const brindle::CaptureContext context = brindle::prepareWatch(fresh);
    for (const std::string &name : fresh) {
        char errorText[brindle::kCaptureErrorTextSize] = {};
        std::unique_ptr<brindle::CaptureBackend> backend =
            brindle::openCaptureBackend(name.c_str(), context, errorText);
        // A backend without a pollable descriptor cannot be driven by a notifier, so it counts as
        // failed.
        if (!backend || backend->selectableFd() < 0) {
            failed_.insert(name);
            continue;
        }
        auto watch = std::make_unique<Watch>();
        watch->device = name;
        watch->notifier =
            std::make_unique<QSocketNotifier>(backend->selectableFd(), QSocketNotifier::Read);
        watch->backend = std::move(backend);
        // The raw pointer is safe in the lambda because the notifier belongs to the Watch and dies
        // with it.
        Watch *raw = watch.get();
        connect(watch->notifier.get(), &QSocketNotifier::activated, this,
                [this, raw] { readWatch(raw); });
        watches_.push_back(std::move(watch));
    }
}

void ConsoleWatch::readWatch(Watch *watch) {
    if (watch->finished)
        return;
    // A cap on the work per activation; unread frames make the notifier fire again.
    for (int i = 0; i < kFramesPerWake; ++i) {
        const int length = watch->backend->readFrame(frame_.data(), frame_.size());
        if (length <= 0)
            break;
        // Frames the check rejects are skipped, and reading goes on.
        if (!brindle_is_relayed_frame(frame_.data(), static_cast<size_t>(length)))
            continue;
        watch->finished = true;
        // In seen_, the device is never reopened by a rescan.
        seen_.insert(watch->device);
        emit consolesSeen(QString::fromLatin1(watch->device.c_str()));
        break;
    }
    // A lost device stays out of seen_, so a rescan that still lists it opens it again.
    if (watch->backend->lost())
        watch->finished = true;
    if (watch->finished) {
        // Not from inside the notifier's own signal.
        watch->notifier->setEnabled(false);
        // Several watches finishing together queue several calls; each later call finds nothing to
        // erase.
        QTimer::singleShot(0, this, &ConsoleWatch::dropFinished);
    }
}

// Runs directly from rescan or deferred from readWatch; erasing a Watch destroys its notifier and
// backend.
void ConsoleWatch::dropFinished() {
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [](const auto &watch) { return watch->finished; }),
                   watches_.end());
}

/*
 * Adapts a PollTask to the Qt event loop. run hands over the task, and rearm turns its watches
 * into socket notifiers keyed by descriptor and direction and its deadline into one single-shot
 * timer. Each notifier or timer event feeds the task and then rearms. When the task reports
 * finished, the runner drops it and emits progressed then finished, while stop drops it without
 * any signal.
 */
#include "dialogs/qt_task_runner.h"

#include <chrono>
#include <vector>

#include "common/net/poll_runner.h"

namespace {

using brindle::net::kReadable;
using brindle::net::kWritable;
using brindle::net::SteadyTime;

// The longest timer interval: the task is looked at at least this often.
constexpr std::chrono::milliseconds kMaxWait{1000};

}  // namespace

QtTaskRunner::QtTaskRunner(QObject *parent, const brindle::Clock &clock)
    : QObject(parent), clock_(clock) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &QtTaskRunner::onTimer);
}

QtTaskRunner::~QtTaskRunner() {
    stopWaiting();
}

// Notifiers and the timer left from a previous task go first, so none of its events can reach the
// new one.
void QtTaskRunner::run(brindle::net::PollTask *task) {
    stopWaiting();
    task_ = task;
    if (task_ != nullptr)
        rearm();
}

void QtTaskRunner::stop() {
    stopWaiting();
    task_ = nullptr;
}

void QtTaskRunner::onReady(int fd, unsigned events) {
    if (task_ == nullptr || task_->finished())
        return;
    // onTime follows every readiness event as well, so work already due by the clock does not wait
    // for the timer.
    task_->onReady(fd, events, clock_.now());
    task_->onTime(clock_.now());
    rearm();
}

void QtTaskRunner::onTimer() {
    if (task_ == nullptr || task_->finished())
        return;
    task_->onTime(clock_.now());
    rearm();
}

void QtTaskRunner::rearm() {
    if (task_->finished()) {
        stopWaiting();
        task_ = nullptr;
        emit progressed();
        emit finished();
        return;
    }
    std::vector<brindle::net::Watch> watches;
    task_->addWatches(watches);
    // The map collapses duplicate watches: two read watches on one descriptor yield one Read
    // notifier, and one watch with both bits yields a Read and a Write notifier.
    std::map<std::pair<int, QSocketNotifier::Type>, bool> wanted;
    for (const brindle::net::Watch &watch : watches) {
        if (watch.events & kReadable)
            wanted[{watch.fd, QSocketNotifier::Read}] = true;
        if (watch.events & kWritable)
            wanted[{watch.fd, QSocketNotifier::Write}] = true;
    }
    for (auto it = notifiers_.begin(); it != notifiers_.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        // Disabled at once, so a descriptor closed meanwhile is never
        // watched; deleted later, as it may be the one being delivered.
        it->second->setEnabled(false);
        it->second->deleteLater();
        it = notifiers_.erase(it);
    }
    // Notifiers kept from the last pass are reused rather than recreated, so only new descriptor
    // and direction pairs get a notifier.
    for (const auto &entry : wanted) {
        if (notifiers_.count(entry.first) != 0)
            continue;
        const int fd = entry.first.first;
        const QSocketNotifier::Type type = entry.first.second;
        auto *notifier = new QSocketNotifier(fd, type, this);
        const unsigned events = type == QSocketNotifier::Read ? kReadable : kWritable;
        connect(notifier, &QSocketNotifier::activated, this,
                [this, fd, events] { onReady(fd, events); });
        notifiers_[entry.first] = notifier;
    }
    const std::chrono::milliseconds wait =
        brindle::net::timeUntil(task_->deadline(), clock_.now(), kMaxWait);
    timer_.start(static_cast<int>(wait.count()));
    emit progressed();
}

void QtTaskRunner::stopWaiting() {
    timer_.stop();
    for (auto &entry : notifiers_) {
        entry.second->setEnabled(false);
        entry.second->deleteLater();
    }
    notifiers_.clear();
}

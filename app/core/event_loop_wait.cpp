#include "app/core/event_loop_wait.h"

#include <algorithm>

#include <poll.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

namespace brindle {

namespace {

bool isReadable(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

// Whole milliseconds for the timer, rounded up: waking early only costs a
// pass, waking late delays timed work.
int timerInterval(std::chrono::nanoseconds limit) {
    using std::chrono::milliseconds;
    const milliseconds rounded = std::chrono::ceil<milliseconds>(limit);
    return static_cast<int>(std::min<milliseconds::rep>(rounded.count(), 1000 * 60 * 60));
}

}  // namespace

struct EventLoopWait::Watch {
    int descriptor = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    // Found readable during the current wait.
    bool readable = false;
};

EventLoopWait::EventLoopWait() {
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::PreciseTimer);
}

EventLoopWait::~EventLoopWait() = default;

WaitResult EventLoopWait::wait(const std::vector<int> &descriptors,
                               std::chrono::nanoseconds limit) {
    if (limit <= std::chrono::nanoseconds::zero())
        return WaitResult();
    watchOnly(descriptors);
    setWatching(true);
    deadline_.start(timerInterval(limit));
    // Each round returns once it has handled at least one event: the
    // deadline, a readable descriptor, or anything of the window's.
    do {
        wokenInError_ = false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    } while (wokenInError_ && deadline_.isActive());
    deadline_.stop();
    // Outside the wait a readable descriptor must not wake the event
    // processing at the end of every pass.
    setWatching(false);
    return readableFound(descriptors);
}

WaitResult EventLoopWait::readableFound(const std::vector<int> &descriptors) const {
    uint64_t readable = 0;
    for (size_t place = 0; place < descriptors.size() && place < WaitResult::kKnownPlaces;
         ++place) {
        const bool found = std::any_of(watches_.begin(), watches_.end(), [&](const auto &watch) {
            return watch->descriptor == descriptors[place] && watch->readable;
        });
        if (found)
            readable |= uint64_t{1} << place;
    }
    return WaitResult::known(readable);
}

void EventLoopWait::waitForWatches(const std::vector<net::Watch> &watches,
                                   std::chrono::nanoseconds limit) {
    if (limit <= std::chrono::nanoseconds::zero())
        return;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    for (const net::Watch &watch : watches) {
        if (watch.fd < 0)
            continue;
        for (const auto type : {QSocketNotifier::Read, QSocketNotifier::Write}) {
            if (!(watch.events & (type == QSocketNotifier::Read ? net::kReadable : net::kWritable)))
                continue;
            auto notifier = std::make_unique<QSocketNotifier>(watch.fd, type);
            QSocketNotifier *raw = notifier.get();
            // Once is enough: the task looks at the descriptor next.
            QObject::connect(raw, &QSocketNotifier::activated, [raw] { raw->setEnabled(false); });
            notifiers.push_back(std::move(notifier));
        }
    }
    deadline_.start(timerInterval(limit));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    deadline_.stop();
}

void EventLoopWait::forget() {
    watches_.clear();
}

void EventLoopWait::watchOnly(const std::vector<int> &descriptors) {
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [&](const std::unique_ptr<Watch> &watch) {
                                      return std::find(descriptors.begin(), descriptors.end(),
                                                       watch->descriptor) == descriptors.end();
                                  }),
                   watches_.end());
    for (int descriptor : descriptors) {
        if (descriptor < 0)
            continue;
        const bool known = std::any_of(watches_.begin(), watches_.end(), [&](const auto &watch) {
            return watch->descriptor == descriptor;
        });
        if (known)
            continue;
        auto watch = std::make_unique<Watch>();
        watch->descriptor = descriptor;
        watch->notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        watch->notifier->setEnabled(false);
        Watch *raw = watch.get();
        QObject::connect(raw->notifier.get(), &QSocketNotifier::activated, [this, raw] {
            // Hang-ups and errors wake a read notifier too. Such a descriptor
            // is left out for the rest of this wait, which goes on, so that a
            // broken device cannot make the loop spin.
            if (!isReadable(raw->descriptor)) {
                raw->notifier->setEnabled(false);
                wokenInError_ = true;
                return;
            }
            raw->readable = true;
        });
        watches_.push_back(std::move(watch));
    }
}

void EventLoopWait::setWatching(bool on) {
    for (const std::unique_ptr<Watch> &watch : watches_) {
        watch->notifier->setEnabled(on);
        if (on)
            watch->readable = false;
    }
}

}  // namespace brindle

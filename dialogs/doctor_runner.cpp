#include "dialogs/doctor_runner.h"

#include <algorithm>
#include <chrono>

namespace {

using brindle::doctor::kReadable;
using brindle::doctor::kWritable;
using brindle::doctor::SteadyTime;

// The longest timer interval: the checks are looked at at least this often.
constexpr std::chrono::milliseconds kMaxWait{1000};

SteadyTime now() {
    return std::chrono::steady_clock::now();
}

}  // namespace

DoctorRunner::DoctorRunner(brindle::doctor::DoctorConfig config, QObject *parent)
    : QObject(parent), config_(std::move(config)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &DoctorRunner::onTimer);
}

DoctorRunner::~DoctorRunner() {
    stopWaiting();
}

void DoctorRunner::start() {
    stopWaiting();
    announcedEnd_ = false;
    doctor_ = std::make_unique<brindle::doctor::Doctor>(config_);
    doctor_->start(now());
    rearm();
}

std::vector<brindle::doctor::CheckLine> DoctorRunner::lines() const {
    return doctor_ ? doctor_->lines() : std::vector<brindle::doctor::CheckLine>{};
}

void DoctorRunner::onReady(int fd, unsigned events) {
    if (!doctor_ || doctor_->finished())
        return;
    doctor_->onReady(fd, events, now());
    doctor_->onTime(now());
    rearm();
}

void DoctorRunner::onTimer() {
    if (!doctor_ || doctor_->finished())
        return;
    doctor_->onTime(now());
    rearm();
}

void DoctorRunner::rearm() {
    if (doctor_->finished()) {
        stopWaiting();
        emit progressed();
        if (!announcedEnd_) {
            announcedEnd_ = true;
            emit finished();
        }
        return;
    }
    std::vector<brindle::doctor::Watch> watches;
    doctor_->addWatches(watches);
    std::map<std::pair<int, QSocketNotifier::Type>, bool> wanted;
    for (const brindle::doctor::Watch &watch : watches) {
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
    const SteadyTime deadline = doctor_->deadline();
    const SteadyTime current = now();
    std::chrono::milliseconds wait = kMaxWait;
    if (deadline <= current)
        wait = std::chrono::milliseconds(0);
    else if (deadline - current < kMaxWait)
        wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - current);
    timer_.start(static_cast<int>(wait.count()));
    emit progressed();
}

void DoctorRunner::stopWaiting() {
    timer_.stop();
    for (auto &entry : notifiers_) {
        entry.second->setEnabled(false);
        entry.second->deleteLater();
    }
    notifiers_.clear();
}

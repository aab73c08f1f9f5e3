#pragma once

// Drives a network task from the window's event loop: one socket notifier
// per descriptor the task waits on and one timer for its next deadline, so
// that it runs on the GUI thread without ever blocking it.

#include <map>
#include <utility>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "common/clock.h"
#include "common/net/poll_task.h"

class QtTaskRunner : public QObject {
    Q_OBJECT

public:
    // The task's times, and the timer's waits, come from clock: the one the
    // task was started on.
    explicit QtTaskRunner(QObject *parent = nullptr,
                          const brindle::Clock &clock = brindle::steadyClock());
    ~QtTaskRunner() override;

    // Runs a started task, which must outlive the run or be handed to
    // stop() first. A task already finished is announced at once.
    void run(brindle::net::PollTask *task);
    // Lets go of the task without announcing anything.
    void stop();
    bool isRunning() const { return task_ != nullptr; }

signals:
    // The task acted on something; it may have more to show.
    void progressed();
    void finished();

private:
    void onReady(int fd, unsigned events);
    void onTimer();
    // Makes the notifiers and the timer match what the task waits on now.
    void rearm();
    void stopWaiting();

    const brindle::Clock &clock_;
    brindle::net::PollTask *task_ = nullptr;
    std::map<std::pair<int, QSocketNotifier::Type>, QSocketNotifier *> notifiers_;
    QTimer timer_;
};

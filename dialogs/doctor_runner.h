#pragma once

// Drives the setup checks from the window's event loop: one socket notifier
// per descriptor the checks wait on and one timer for their next deadline,
// so the checks run on the GUI thread without ever blocking it.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "doctor/doctor.h"

class DoctorRunner : public QObject {
    Q_OBJECT

public:
    explicit DoctorRunner(brindle::doctor::DoctorConfig config, QObject *parent = nullptr);
    ~DoctorRunner() override;

    void start();
    bool isFinished() const { return doctor_ && doctor_->finished(); }
    // The lines of the checks done so far; all of them once finished.
    std::vector<brindle::doctor::CheckLine> lines() const;

signals:
    // Something happened; lines() may have grown.
    void progressed();
    void finished();

private:
    void onReady(int fd, unsigned events);
    void onTimer();
    // Makes the notifiers and the timer match what the checks wait on now.
    void rearm();
    void stopWaiting();

    brindle::doctor::DoctorConfig config_;
    std::unique_ptr<brindle::doctor::Doctor> doctor_;
    std::map<std::pair<int, QSocketNotifier::Type>, QSocketNotifier *> notifiers_;
    QTimer timer_;
    bool announcedEnd_ = false;
};

#pragma once

// Drives the setup checks from the window's event loop, so the checks run
// on the GUI thread without ever blocking it.

#include <memory>
#include <vector>

#include <QObject>

#include "dialogs/qt_task_runner.h"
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
    brindle::doctor::DoctorConfig config_;
    std::unique_ptr<brindle::doctor::Doctor> doctor_;
    QtTaskRunner runner_;
};

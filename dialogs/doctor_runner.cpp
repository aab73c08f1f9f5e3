/*
 * Runs one Doctor at a time through a QtTaskRunner and forwards the runner's progressed and
 * finished signals. start() replaces any earlier Doctor, and lines() reads whichever Doctor is
 * current.
 */
#include "dialogs/doctor_runner.h"

#include <chrono>

DoctorRunner::DoctorRunner(brindle::doctor::DoctorConfig config, QObject *parent)
    : QObject(parent), config_(std::move(config)) {
    connect(&runner_, &QtTaskRunner::progressed, this, &DoctorRunner::progressed);
    connect(&runner_, &QtTaskRunner::finished, this, &DoctorRunner::finished);
}

DoctorRunner::~DoctorRunner() {
    runner_.stop();
}

void DoctorRunner::start() {
    // The runner stops before the old Doctor is destroyed, so it never holds a dangling pointer.
    runner_.stop();
    doctor_ = std::make_unique<brindle::doctor::Doctor>(config_);
    doctor_->start(brindle::steadyClock().now());
    runner_.run(doctor_.get());
}

std::vector<brindle::doctor::CheckLine> DoctorRunner::lines() const {
    // Before the first start(), lines() is empty.
    return doctor_ ? doctor_->lines() : std::vector<brindle::doctor::CheckLine>{};
}

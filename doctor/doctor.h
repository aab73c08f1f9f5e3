#pragma once

// Every setup check at once: capture permission and the Ethernet devices,
// the master server, and whether the UDP port is reachable from the
// Internet. A front end starts it, waits on what addWatches and deadline
// name, reports what happened, and reads lines() once finished() holds.
// Everything it opens it closes by then; it sends only to the master
// server, the name server and loopback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "doctor/check_line.h"
#include "doctor/doctor_task.h"
#include "doctor/frame_watch.h"
#include "doctor/master_checks.h"
#include "doctor/port_listener.h"
#include "doctor/port_map_check.h"

namespace brindle::doctor {

constexpr std::chrono::milliseconds kDefaultWatchTime{10000};
constexpr uint16_t kDefaultProbedPort = 5000;

struct DoctorConfig {
    MasterTarget master;
    uint16_t port = kDefaultProbedPort;
    std::chrono::milliseconds watchTime = kDefaultWatchTime;
    // A test mapping of the port on the home router (the port_mapping
    // setting).
    bool portMapping = true;
    DeviceLister listDevices = [](std::vector<CaptureDevice> &devices, std::string *error) {
        return listCaptureDevices(devices, error);
    };
    std::function<bool(const std::string &)> isWireless = [](const std::string &name) {
        return isWirelessDevice(name);
    };
};

class Doctor : public DoctorTask {
public:
    explicit Doctor(DoctorConfig config);

    void start(SteadyTime now);

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override;
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime now) override;
    bool finished() const override;

    // The report, in a fixed order: capture, devices, master server, port,
    // router port mapping.
    // Before finished() only the checks that are done so far.
    std::vector<CheckLine> lines() const;

private:
    void settle();
    CheckLine portLine() const;

    DoctorConfig config_;
    FrameWatch frames_;
    PortListener port_;
    PortMapCheck portMap_;
    MasterChecks master_;
    bool started_ = false;
    bool allowedSet_ = false;
};

}  // namespace brindle::doctor

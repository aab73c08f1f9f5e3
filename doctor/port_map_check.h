#pragma once

// Whether the home router forwards the doctor's UDP port on request: a
// test mapping by NAT-PMP or UPnP IGD, exactly as hosting asks for one,
// removed as soon as the router has answered. Only run while the doctor
// itself holds the port, so that no running host's mapping is touched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "doctor/check_line.h"
#include "doctor/doctor_task.h"
#include "portmap/mapping_event.h"

namespace brindle::portmap {
class PortMapper;
}

namespace brindle::doctor {

// NAT-PMP's tries and the UPnP discovery, with room for a slow router.
constexpr std::chrono::milliseconds kPortMapWait{12000};

class PortMapCheck : public DoctorTask {
public:
    PortMapCheck();
    ~PortMapCheck() override;

    void start(uint16_t port, SteadyTime now);
    // Nothing asked: the setting is off, or someone else holds the port.
    void skip(const std::string &why);

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override;
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime now) override;
    bool finished() const override { return done_; }

    // "router port mapping"; the address the master server sees, when known,
    // tells a router behind another NAT.
    CheckLine line(const std::string &masterSeen) const;

private:
    void settle(SteadyTime now);
    void finish();

    uint16_t port_ = 0;
    std::unique_ptr<portmap::PortMapper> mapper_;
    std::optional<portmap::MappingEvent> result_;
    std::string skipped_;
    SteadyTime giveUpAt_ = kNever;
    bool done_ = true;
};

}  // namespace brindle::doctor

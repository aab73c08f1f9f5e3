#pragma once

// Watches every Ethernet capture device at once for system-link frames and
// notes, per device, how many there were and which consoles sent them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "doctor/doctor_task.h"
#include "tunnel/capture_interface.h"
#include "tunnel/mac_address.h"

namespace brindle::doctor {

// Consoles remembered per device; more are counted, not listed.
constexpr size_t kMaxConsolesListed = 16;
// Frames read from one device per wake-up, so a busy device cannot starve
// the others or the rest of the checks.
constexpr int kFrameReadBatch = 64;
// Room for the largest frame a capture hands over.
constexpr size_t kFrameBufferSize = 65536;
// How often devices without a pollable descriptor are read.
constexpr std::chrono::milliseconds kUnpollableReadInterval{20};

using DeviceLister = std::function<bool(std::vector<CaptureDevice> &, std::string *)>;

struct DeviceFindings {
    std::string name;
    std::string description;
    bool wireless = false;
    bool opened = false;
    std::string openError;  // the capture library's reason when not opened
    uint64_t systemLinkFrames = 0;
    std::vector<MacAddress> consoles;  // in the order first seen
    bool moreConsoles = false;         // others beyond the ones listed
};

class FrameWatch : public DoctorTask {
public:
    // wirelessTest tells whether a device name is a wireless device.
    FrameWatch(DeviceLister listDevices, std::function<bool(const std::string &)> wirelessTest);

    // Lists the devices and opens every Ethernet one for duration. Where
    // there is none, the loopback device is opened and closed once, so the
    // capture permission is still known.
    void start(std::chrono::milliseconds duration, SteadyTime now);

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override;
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime now) override;
    bool finished() const override { return finished_; }

    // False when the capture library could not list the devices at all.
    bool listed() const { return listed_; }
    const std::string &listError() const { return listError_; }
    // The Ethernet devices watched (or tried), in the library's order.
    const std::vector<DeviceFindings> &devices() const { return devices_; }
    // The loopback device's open result when no Ethernet device existed.
    const std::vector<DeviceFindings> &permissionProbes() const { return probes_; }
    // The capture helper program the devices were opened through; empty
    // when none was found.
    const std::string &captureHelperPath() const { return captureHelperPath_; }

private:
    void readDevice(size_t index);
    void stop();

    DeviceLister listDevices_;
    std::function<bool(const std::string &)> wirelessTest_;
    std::vector<DeviceFindings> devices_;
    std::vector<DeviceFindings> probes_;
    std::vector<CaptureInterface> interfaces_;  // parallel to devices_
    std::vector<uint8_t> frame_;
    bool listed_ = false;
    std::string listError_;
    std::string captureHelperPath_;
    bool finished_ = true;
    bool anyUnpollable_ = false;
    SteadyTime end_ = kNever;
    SteadyTime nextRead_ = kNever;
};

// True for a device the kernel knows as wireless. sysfsNet is the directory
// that holds one entry per network device.
bool isWirelessDevice(const std::string &name, const std::string &sysfsNet = "/sys/class/net");

}  // namespace brindle::doctor

#pragma once

// Devices that look real to the window but never open, so automatic
// detection runs without any capture.

#include <vector>

#include "tunnel/capture_interface.h"

namespace support {

inline bool fakeDevices(std::vector<brindle::CaptureDevice> &devices) {
    brindle::CaptureDevice device;
    device.name = "brindle-fake0";
    device.description = "Network adapter 'Test LAN' on local host";
    device.ethernet = true;
    devices = {device};
    return true;
}

}  // namespace support

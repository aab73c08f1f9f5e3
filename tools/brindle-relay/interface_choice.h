#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "tunnel/capture_interface.h"

namespace brindle::relay {

constexpr char kInterfaceAuto[] = "auto";
constexpr char kInterfaceNone[] = "none";

// The interface entry a run uses, as the window's interface list holds it:
// empty for no capture, "*" for automatic detection, else a device name.
// Given no option, the remembered device when it is present (devices is null
// when they could not be listed) or the remembered emulator endpoint, else
// automatic detection.
QString chooseInterface(const std::optional<std::string> &option, const QString &lastNic,
                        const std::vector<CaptureDevice> *devices);

// One line per device: its name, a tab, its description (empty when the
// capture library has none). A device whose entry in openFailures is not
// empty gets a third column, "cannot open: " and the reason, so a missing
// capture permission shows before a run fails on it.
std::string formatDeviceList(const std::vector<CaptureDevice> &devices,
                             const std::vector<std::string> &openFailures = {});

// Opens each device once, as a run would, and gives the capture library's
// reason for each that fails (empty for those that open).
std::vector<std::string> probeDevices(const std::vector<CaptureDevice> &devices);

}  // namespace brindle::relay

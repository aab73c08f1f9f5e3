#pragma once

// The report lines about capture: whether this user may capture at all, and
// what each Ethernet device carried while it was watched.

#include <chrono>
#include <string>
#include <vector>

#include "doctor/check_line.h"
#include "doctor/frame_watch.h"

namespace brindle::doctor {

constexpr char kCapturePermissionCheck[] = "capture permission";

// Whether a capture library message says the user lacks the right to
// capture, rather than the device being absent or down.
bool isPermissionError(const std::string &message);

// What fixes a missing capture permission when capture goes through the
// helper program at helperPath (empty when no helper was found).
std::string capturePermissionRemedy(const std::string &helperPath);

// "capture permission" first, then one "device NAME" line per Ethernet
// device. watched is how long the devices were watched.
std::vector<CheckLine> captureLines(const FrameWatch &watch, std::chrono::milliseconds watched);

// Console addresses as the window's lists show them, comma-separated.
std::string formatConsoles(const DeviceFindings &device);

}  // namespace brindle::doctor

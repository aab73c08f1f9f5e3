#pragma once

// Steps the capture tests take on veth pairs, as the run loop takes them.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/test_frames.h"

namespace brindle {
class CaptureInterface;
class Tunnel;
}  // namespace brindle

namespace brindle::test {

// A frame of this Ethernet type, IPv4 source and destination (host order)
// and size; everything else as FrameSpec has it.
FrameSpec frameSpec(uint16_t type, uint32_t source, uint32_t destination, size_t size);

// The first word of one field of /proc/PID/status, empty when the process
// or the field is gone.
std::string processStatusField(pid_t pid, const std::string &field);

// The next frame the interface reads within limit, or an empty vector.
std::vector<uint8_t> readWithin(CaptureInterface &capture, std::chrono::milliseconds limit);

// Captures and forwards until at least `expected` frames were counted, at
// most limit, as the run loop would: 15 frames per interface and pass.
int captureUntil(Tunnel &tunnel, int expected, std::chrono::milliseconds limit, bool lock = true);

// Adds a device as the run loop does: open a temporary, append a copy
// (which opens its own handle), let the temporary go.
bool addDevice(Tunnel &tunnel, const std::string &device);

}  // namespace brindle::test

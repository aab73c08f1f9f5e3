#pragma once

// Steps the capture tests take on veth pairs, as the run loop takes them.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brindle {
class CaptureInterface;
class Tunnel;
}  // namespace brindle

namespace brindle::test {

// The next frame the interface reads within limit, or an empty vector.
std::vector<uint8_t> readWithin(CaptureInterface &capture, std::chrono::milliseconds limit);

// Captures and forwards until at least `expected` frames were counted, at
// most limit, as the run loop would: 15 frames per interface and pass.
int captureUntil(Tunnel &tunnel, int expected, std::chrono::milliseconds limit, bool lock = true);

// Adds a device as the run loop does: open a temporary, append a copy
// (which opens its own handle), let the temporary go.
bool addDevice(Tunnel &tunnel, const std::string &device);

}  // namespace brindle::test

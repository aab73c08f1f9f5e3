#pragma once

// Frames a stranger who is a peer (one hello to an open host) or a local
// user running the capture helper would try to put on a LAN: each passes
// the system-link test, so it reaches the injection rule, and each breaks
// the rule in one way.

#include <array>
#include <string>
#include <vector>

#include "tunnel/capture_rules.h"

namespace brindle::test {

using HardwareAddress = std::array<uint8_t, 6>;

struct AttackFrame {
    std::string name;
    std::vector<uint8_t> frame;
    brindle_inject_verdict refusal;
};

// deviceAddress is the capturing device's own hardware address, neighbour
// one in its neighbour table (the router's, say).
std::vector<AttackFrame> attackFrames(const HardwareAddress &deviceAddress,
                                      const HardwareAddress &neighbour);

// The names of attackFrames, in its order, for naming test cases.
std::vector<std::string> attackNames();

// The router the attack tests put in a device's neighbour table, whose
// hardware address a stranger would borrow.
extern const HardwareAddress kAttackRouter;

// Adds kAttackRouter to the device's neighbour table for good; false with
// error when the kernel refuses.
bool addRouterNeighbour(const std::string &device, std::string &error);

// A device's hardware address as the kernel lists it, or all zero.
HardwareAddress deviceAddressOf(const std::string &device);

}  // namespace brindle::test

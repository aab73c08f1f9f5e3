#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_frame.h"

namespace brindle::linksim {

struct LinksimOptions {
    std::string sendInterface;     // empty: do not send
    std::string sendNamespace;     // empty: the caller's namespace
    std::string receiveInterface;  // empty: do not receive
    std::string receiveNamespace;
    HardwareAddress sourceMac{{0x00, 0x50, 0xF2, 0x00, 0x00, 0x01}};
    // Unicast to this console instead of broadcast, as a game does once its
    // consoles have found each other.
    std::optional<HardwareAddress> destinationMac;
    uint32_t count = 1000;
    uint32_t ratePerSecond = 1000;  // 0: as fast as the device takes them
    size_t frameSize = 300;
    std::optional<uint32_t> runId;  // receive only: the first run seen
    // Receiving goes on this long after the last frame was sent (or, when
    // only receiving, after the last frame arrived).
    std::chrono::milliseconds linger{1000};
    // Receive only: how long to wait for the first frame.
    std::chrono::milliseconds firstFrameTimeout{10000};
    bool help = false;
};

// Parses the arguments after the program name. Nothing, with `error` set,
// on an unknown option, a missing or malformed value, or neither --send nor
// --receive.
std::optional<LinksimOptions> parseLinksimOptions(const std::vector<std::string> &args,
                                                  std::string &error);

std::string linksimUsage();

}  // namespace brindle::linksim

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "link_stats.h"
#include "linksim_options.h"

namespace brindle::linksim {

struct SendReport {
    bool ok = false;
    std::string error;
    uint64_t sent = 0;
    uint64_t sendErrors = 0;
};

struct ReceiveReport {
    bool ok = false;
    std::string error;
    LinkStats stats;
    uint64_t otherFrames = 0;  // frames that were not this run's
};

// Set by the sender when its last frame has gone out, so the receiver
// knows from when to count its linger time.
struct SendProgress {
    std::atomic<bool> done{false};
    std::atomic<int64_t> doneAtNs{0};  // monotonic clock
};

// Moves the calling thread into a network namespace: a name under
// /run/netns or a path. Sockets opened afterwards live there.
bool enterNetworkNamespace(const std::string &nameOrPath, std::string &error);

// Sends the run's frames on options.sendInterface, paced at the rate.
SendReport sendFrames(const LinksimOptions &options, uint32_t runId, SendProgress &progress);

// Receives on options.receiveInterface until every frame of the run came,
// or the linger time passed after the sender finished (when `progress` is
// given) or after the last arrival (when it is not). `ready` runs once the
// device is open, so a sender can start without losing the first frames.
ReceiveReport receiveFrames(const LinksimOptions &options, const SendProgress *progress,
                            const std::function<void(bool opened)> &ready);

int64_t wallClockNs();
int64_t monotonicNs();

}  // namespace brindle::linksim

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "link_stats.h"
#include "linksim_options.h"
#include "tunnel/capture_interface.h"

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

// Frames larger than this cannot pass an emulator endpoint.
constexpr size_t kMaxEndpointFrameSize = 1518;
// How often a receive-only emulator endpoint announces itself, well within
// the time an endpoint remembers an emulator.
constexpr std::chrono::milliseconds kPresenceInterval{1000};

// Whether the interfaces can be used as given: an emulator endpoint ("udp:")
// text must be valid, frames must fit an emulator, and one endpoint that both
// sends and receives (opened once, used by two threads) needs its peer=.
bool checkInterfaces(const LinksimOptions &options, std::string &error);
// Whether sending and receiving use one emulator endpoint, which then must
// be opened once and shared.
bool sharesOneEndpoint(const LinksimOptions &options);

// Sends the run's frames on options.sendInterface, paced at the rate. With a
// device given (open), sends on a copy of it instead of opening one.
SendReport sendFrames(const LinksimOptions &options, uint32_t runId, SendProgress &progress,
                      const CaptureInterface *device = nullptr);

// Receives on options.receiveInterface until every frame of the run came,
// or the linger time passed after the sender finished (when `progress` is
// given) or after the last arrival (when it is not). `ready` runs once the
// device is open, so a sender can start without losing the first frames.
// A receive-only emulator endpoint sends a presence frame every
// kPresenceInterval, as a listening console would, so the far endpoint
// learns it. device works as for sendFrames.
ReceiveReport receiveFrames(const LinksimOptions &options, const SendProgress *progress,
                            const std::function<void(bool opened)> &ready,
                            const CaptureInterface *device = nullptr);

int64_t wallClockNs();
int64_t monotonicNs();

}  // namespace brindle::linksim

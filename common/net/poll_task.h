#pragma once

// A piece of network work that never blocks: it names the descriptors it
// waits on and the time it must be woken at, and acts on what its runner
// reports. One runner drives it with poll() (a terminal tool, the relay's
// run loop), another with a window's event loop.

#include <chrono>
#include <vector>

#include "common/clock.h"

namespace brindle::net {

using SteadyTime = TimePoint;
constexpr SteadyTime kNever = SteadyTime::max();

enum ReadyEvent : unsigned {
    kReadable = 1,
    kWritable = 2,
};

struct Watch {
    int fd;
    unsigned events;  // ReadyEvent bits
};

class PollTask {
public:
    virtual ~PollTask() = default;

    // Appends the descriptors to wait on now.
    virtual void addWatches(std::vector<Watch> &watches) const = 0;
    // When to call onTime next; kNever when only descriptors matter.
    virtual SteadyTime deadline() const = 0;
    virtual void onReady(int fd, unsigned events, SteadyTime now) = 0;
    // Called at or after the deadline, and harmless at any other time.
    virtual void onTime(SteadyTime now) = 0;
    virtual bool finished() const = 0;
};

}  // namespace brindle::net

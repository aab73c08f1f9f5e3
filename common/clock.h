#pragma once

#include <chrono>

namespace brindle {

using TimePoint = std::chrono::steady_clock::time_point;

// "Now" for the engine, the run loop, the channel list, the setup checks and
// the master server: each reads it from the Clock it is given, or takes the
// now its caller hands it, and never asks the system itself, so tests drive
// them all with one fake clock. Monotonic, so that a wall clock set back can
// neither produce negative latencies nor hold back queued datagrams.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// The process's steady clock; stateless, so sharing one instance is safe.
inline const Clock &steadyClock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace brindle

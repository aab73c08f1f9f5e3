#pragma once

#include <chrono>

namespace brindle {

using TimePoint = std::chrono::steady_clock::time_point;

// The engine's notion of "now". Monotonic, so that a wall clock set back can
// neither produce negative latencies nor hold back queued datagrams. Tests
// drive their own.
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

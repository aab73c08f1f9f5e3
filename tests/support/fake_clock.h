#pragma once

#include <chrono>

#include "common/clock.h"

namespace brindle::test {

// A clock that moves only when told, so time rules run without sleeping.
class FakeClock final : public Clock {
public:
    TimePoint now() const override { return now_; }
    void advance(std::chrono::steady_clock::duration step) { now_ += step; }

private:
    // Away from zero so that "unset" times cannot pass for real ones.
    TimePoint now_{std::chrono::seconds(1000)};
};

// A clock that moves on by one step each time it is read: for code that
// runs to its end by itself, so that its time-outs pass without the test
// waiting for them.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::chrono::steady_clock::duration step) : step_(step) {}
    TimePoint now() const override { return now_ += step_; }

private:
    std::chrono::steady_clock::duration step_;
    mutable TimePoint now_{std::chrono::seconds(1000)};
};

}  // namespace brindle::test

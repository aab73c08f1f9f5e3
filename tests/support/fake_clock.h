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

}  // namespace brindle::test

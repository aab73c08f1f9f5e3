#pragma once

#include <chrono>

#include "common/clock.h"

namespace brindle::server {

using SteadyTime = TimePoint;
using WallTime = std::chrono::system_clock::time_point;

// One reading of both clocks, handed to the logic so that tests can drive
// time instead of sleeping. Leases use the wall clock because they outlive
// the process; everything short-lived uses the steady clock.
struct Instant {
    SteadyTime steady;
    WallTime wall;

    static Instant now(const Clock &clock) {
        return {clock.now(), std::chrono::system_clock::now()};
    }
};

}  // namespace brindle::server

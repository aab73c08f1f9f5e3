#pragma once

#include <cstdint>

#include "common/clock.h"

namespace brindle {

// Whole milliseconds from ping to reply: the difference of the seconds times
// 1000 plus the difference of the microseconds divided by 1000, truncated
// towards zero. Seconds are 64-bit; the result saturates at the 32-bit range.
int32_t latencyMs(TimePoint ping, TimePoint reply);

// How long to hold a peer's traffic so that it sees the target latency: the
// difference when the target is above the peer's latency (compared as
// unsigned, so an unmeasured -1 never gets a delay), else 0. Never negative.
int32_t balancingDelayMs(uint32_t targetMs, int32_t peerLatencyMs);

}  // namespace brindle

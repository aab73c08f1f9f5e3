/*
 * Computes round trips in whole milliseconds from clock time points, and the hold-back delay that
 * raises a peer's latency to a target, both clamped to the int32 range.
 */
#include "tunnel/latency.h"

#include <cstdint>
#include <limits>

namespace brindle {

namespace {

struct SecondsAndMicros {
    int64_t seconds;
    int64_t micros;
};

SecondsAndMicros split(TimePoint time) {
    const int64_t total =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // Floor division keeps the microseconds in 0..999999 for any epoch.
    int64_t seconds = total / 1000000;
    int64_t micros = total % 1000000;
    // Example: -1500000 µs first gives -1 s and -500000 µs, which is corrected to -2 s and 500000
    // µs.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    return {seconds, micros};
}

}  // namespace

int32_t latencyMs(TimePoint ping, TimePoint reply) {
    const SecondsAndMicros from = split(ping);
    const SecondsAndMicros to = split(reply);
    // Ping at 10.900 s and reply at 11.100 s: 1 * 1000 + (100000 - 900000) / 1000 = 1000 - 800 =
    // 200.
    const int64_t ms = (to.seconds - from.seconds) * 1000 + (to.micros - from.micros) / 1000;
    if (ms > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (ms < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ms);
}

int32_t balancingDelayMs(uint32_t targetMs, int32_t peerLatencyMs) {
    // A negative latency becomes a huge unsigned value, so -1 compares above any target and yields
    // 0. Target 80 with latency 30 gives 50.
    const uint32_t latency = static_cast<uint32_t>(peerLatencyMs);
    if (targetMs <= latency)
        return 0;
    const uint32_t difference = targetMs - latency;
    if (difference > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(difference);
}

}  // namespace brindle

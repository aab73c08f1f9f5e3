#pragma once

// What the ping graph of one peer draws, without any widget: the last
// minute of the peer's once-a-second ping as the engine keeps it.

#include <cstdint>
#include <vector>

#include "tunnel/link_quality.h"

namespace brindle {

struct PingPoint {
    enum class Kind {
        Answered,  // rttMs holds the round trip
        Lost,      // never answered, and no longer expected
        Waiting,   // a recent ping whose answer may still come
    };
    // 0 for the newest ping, up to 59 for the oldest the engine keeps.
    int secondsAgo = 0;
    Kind kind = Kind::Waiting;
    int32_t rttMs = -1;

    friend bool operator==(const PingPoint &a, const PingPoint &b) {
        return a.secondsAgo == b.secondsAgo && a.kind == b.kind && a.rttMs == b.rttMs;
    }
};

struct PingSeries {
    std::vector<PingPoint> points;  // oldest first
    // The largest answered round trip, 0 with none.
    int32_t peakMs = 0;
    // The newest measured round trip is above the console limit, as the
    // peer's list rows flag it.
    bool overConsoleLimit = false;
};

PingSeries pingSeries(const LinkQuality &quality);

}  // namespace brindle

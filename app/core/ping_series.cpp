/*
 * Turns a peer's link-quality samples into graph points, oldest first, while keeping the peak
 * answered round trip and whether the newest round trip is above the console limit.
 */
#include "app/core/ping_series.h"

#include <algorithm>

#include "app/core/list_rows.h"

namespace brindle {

PingSeries pingSeries(const LinkQuality &quality) {
    PingSeries series;
    const size_t count = quality.size();
    series.points.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const LinkQuality::Sample sample = quality.at(i);
        PingPoint point;
        // Index 0 is the oldest sample: with 60 samples, i = 0 gives 59 seconds ago and i = 59
        // gives 0.
        point.secondsAgo = static_cast<int>(count - 1 - i);
        if (sample.answered) {
            point.kind = PingPoint::Kind::Answered;
            point.rttMs = sample.rttMs;
            series.peakMs = std::max(series.peakMs, sample.rttMs);
        } else {
            point.kind = sample.lost ? PingPoint::Kind::Lost : PingPoint::Kind::Waiting;
        }
        series.points.push_back(point);
    }
    series.overConsoleLimit = quality.figures().lastRttMs > kConsoleLimitMs;
    return series;
}

}  // namespace brindle

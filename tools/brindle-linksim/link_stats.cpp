/*
 * Keeps per-run receive statistics: expect() sizes the seen-flags once, record() counts first
 * arrivals, duplicates and their latencies, and latencyPercentileNs() sorts the latencies only
 * when asked.
 */
#include "link_stats.h"

#include <algorithm>
#include <cmath>

namespace brindle::linksim {

LinkStats::LinkStats(uint32_t expected) {
    expect(expected);
}

void LinkStats::expect(uint32_t count) {
    if (expected_ != 0 || count == 0) {
        return;
    }
    expected_ = count;
    seen_.assign(count, false);
    latenciesNs_.reserve(count);
}

void LinkStats::record(uint32_t sequence, int64_t latencyNs) {
    if (sequence >= expected_) {
        return;
    }
    if (seen_[sequence]) {
        ++duplicated_;
        return;
    }
    seen_[sequence] = true;
    ++received_;
    latenciesNs_.push_back(latencyNs);
    sorted_ = false;
}

int64_t LinkStats::latencyPercentileNs(double percentile) const {
    if (latenciesNs_.empty()) {
        return 0;
    }
    std::vector<int64_t> &values = latenciesNs_;
    if (!sorted_) {
        std::sort(values.begin(), values.end());
        sorted_ = true;
    }
    const double clamped = std::min(100.0, std::max(0.0, percentile));
    // Nearest rank: with five latencies, p50 gives ceil(2.5) = 3, so index 2, the middle one; p100
    // gives the largest and p0 yields rank 0, mapped to the smallest.
    const size_t rank = static_cast<size_t>(std::ceil(clamped / 100.0 * values.size()));
    return values[rank == 0 ? 0 : rank - 1];
}

}  // namespace brindle::linksim

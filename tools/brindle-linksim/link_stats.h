#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brindle::linksim {

// What a receiver saw of one run: which sequence numbers arrived, how often,
// and the one-way latency of each first arrival.
class LinkStats {
public:
    // `expected` is the run's frame count; 0 until the first frame tells it.
    explicit LinkStats(uint32_t expected = 0);

    // Records one arrival. Sequence numbers at or past the expected count
    // are ignored (they belong to no run of this size).
    void record(uint32_t sequence, int64_t latencyNs);
    // Fixes the expected count; only the first call with a non-zero count
    // takes effect.
    void expect(uint32_t count);

    uint32_t expected() const { return expected_; }
    uint64_t received() const { return received_; }
    uint64_t duplicated() const { return duplicated_; }
    uint64_t lost() const { return expected_ - received_; }
    bool complete() const { return expected_ != 0 && received_ == expected_; }

    // Nearest-rank percentile (0..100) of the latencies recorded, in
    // nanoseconds; 0 with no frame received.
    int64_t latencyPercentileNs(double percentile) const;

private:
    uint32_t expected_ = 0;
    uint64_t received_ = 0;
    uint64_t duplicated_ = 0;
    std::vector<bool> seen_;
    // Sorted lazily when a percentile is asked for.
    mutable std::vector<int64_t> latenciesNs_;
    mutable bool sorted_ = true;
};

}  // namespace brindle::linksim

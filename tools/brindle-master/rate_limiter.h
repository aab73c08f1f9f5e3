#pragma once

// Per-source limits in constant memory: sources are hashed into a fixed
// table of token buckets, so any number of spoofed sources costs nothing
// extra; at worst unrelated sources share a bucket.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

#include "instant.h"
#include "token_bucket.h"

namespace brindle::server {

constexpr size_t kRateLimiterBuckets = 4096;

struct RateLimit {
    double perSecond;
    double burst;
};

class RateLimiter {
public:
    explicit RateLimiter(RateLimit limit, size_t buckets = kRateLimiterBuckets);

    // True when this source may have one more event now.
    bool allow(const sockaddr_storage &source, SteadyTime now);
    // Whether the source may have one more, without counting it; for events
    // that only count when they turn out badly.
    bool hasToken(const sockaddr_storage &source, SteadyTime now);

private:
    TokenBucket &bucketOf(const sockaddr_storage &source);

    RateLimit limit_;
    std::vector<TokenBucket> buckets_;
    // Random per process, so nobody can aim a flood at someone else's bucket.
    uint64_t salt_;
};

}  // namespace brindle::server

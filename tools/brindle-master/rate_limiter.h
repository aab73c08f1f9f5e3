#pragma once

// Per-source limits in constant memory: a fixed table of token buckets,
// each kept for the one source that holds it. A source's bucket lies in a
// short run of slots from where its salted hash points; a bucket that is full
// again is idle and goes to the next source that needs one. Only a source
// whose whole run is held by active others shares a bucket, so any number of
// spoofed sources costs nothing extra, and a flood from a few hundred never
// spends a newcomer's share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "instant.h"
#include "token_bucket.h"

namespace brindle::server {

constexpr size_t kRateLimiterBuckets = 4096;
// Slots a source's bucket may lie in, which bounds the work per event.
constexpr size_t kRateLimiterRun = 8;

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
    struct Slot {
        std::string source;  // sourceKey of the holder
        TokenBucket bucket;
    };

    TokenBucket &bucketOf(const sockaddr_storage &source, SteadyTime now);

    RateLimit limit_;
    std::vector<Slot> slots_;
    // Random per process, so nobody can aim a flood at someone else's bucket.
    uint64_t salt_;
};

}  // namespace brindle::server

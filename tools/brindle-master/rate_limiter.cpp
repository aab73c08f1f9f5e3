#include "rate_limiter.h"

#include <algorithm>
#include <random>

#include "address_text.h"

namespace brindle::server {
namespace {

uint64_t hashKey(const std::string &key, uint64_t salt) {
    // FNV-1a, seeded with the salt.
    uint64_t hash = 14695981039346656037ULL ^ salt;
    for (char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    // Final mix, so that the low bits that pick the bucket depend on all of them.
    hash ^= hash >> 30;
    hash *= 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 27;
    hash *= 0x94d049bb133111ebULL;
    return hash ^ (hash >> 31);
}

uint64_t randomSalt() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

RateLimiter::RateLimiter(RateLimit limit, size_t buckets)
    : limit_(limit), slots_(buckets == 0 ? 1 : buckets), salt_(randomSalt()) {}

TokenBucket &RateLimiter::bucketOf(const sockaddr_storage &source, SteadyTime now) {
    const std::string key = sourceKey(source);
    const size_t home = hashKey(key, salt_) % slots_.size();
    const size_t run = std::min(kRateLimiterRun, slots_.size());
    // The source's own bucket is looked for in the whole run first: taking
    // an idle slot before it would hand a source that spent its share a
    // fresh one.
    Slot *idle = nullptr;
    for (size_t i = 0; i < run; ++i) {
        Slot &slot = slots_[(home + i) % slots_.size()];
        if (slot.source == key)
            return slot.bucket;
        if (idle == nullptr && slot.bucket.isFull(now, limit_.perSecond, limit_.burst))
            idle = &slot;
    }
    // A full bucket is what a newcomer would get anyway, so taking it over
    // costs its holder nothing.
    if (idle != nullptr) {
        idle->source = key;
        return idle->bucket;
    }
    return slots_[home].bucket;
}

bool RateLimiter::allow(const sockaddr_storage &source, SteadyTime now) {
    return bucketOf(source, now).take(now, limit_.perSecond, limit_.burst);
}

bool RateLimiter::hasToken(const sockaddr_storage &source, SteadyTime now) {
    return bucketOf(source, now).hasToken(now, limit_.perSecond, limit_.burst);
}

}  // namespace brindle::server

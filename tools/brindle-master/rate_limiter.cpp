#include "rate_limiter.h"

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
    : limit_(limit), buckets_(buckets == 0 ? 1 : buckets), salt_(randomSalt()) {}

TokenBucket &RateLimiter::bucketOf(const sockaddr_storage &source) {
    return buckets_[hashKey(sourceKey(source), salt_) % buckets_.size()];
}

bool RateLimiter::allow(const sockaddr_storage &source, SteadyTime now) {
    return bucketOf(source).take(now, limit_.perSecond, limit_.burst);
}

bool RateLimiter::hasToken(const sockaddr_storage &source, SteadyTime now) {
    return bucketOf(source).hasToken(now, limit_.perSecond, limit_.burst);
}

}  // namespace brindle::server

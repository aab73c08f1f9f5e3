/*
 * Refills lazily. Each query first adds the rate times the seconds since the last refill, capped
 * at burst, and then answers from the token count.
 */
#include "token_bucket.h"

#include <algorithm>

namespace brindle::server {

void TokenBucket::refill(SteadyTime now, double ratePerSecond, double burst) {
    if (!started) {
        started = true;
        // A bucket starts full at its first use.
        tokens = burst;
        refilled = now;
    } else if (now > refilled) {
        const double elapsed = std::chrono::duration<double>(now - refilled).count();
        tokens = std::min(burst, tokens + elapsed * ratePerSecond);
        refilled = now;
    }
}

bool TokenBucket::take(SteadyTime now, double ratePerSecond, double burst) {
    refill(now, ratePerSecond, burst);
    if (tokens < 1.0)
        return false;
    tokens -= 1.0;
    return true;
}

bool TokenBucket::hasToken(SteadyTime now, double ratePerSecond, double burst) {
    refill(now, ratePerSecond, burst);
    return tokens >= 1.0;
}

bool TokenBucket::isFull(SteadyTime now, double ratePerSecond, double burst) {
    refill(now, ratePerSecond, burst);
    return tokens >= burst;
}

}  // namespace brindle::server

#include "token_bucket.h"

#include <algorithm>

namespace brindle::server {

bool TokenBucket::take(SteadyTime now, double ratePerSecond, double burst)
{
    if (!started) {
        started = true;
        tokens = burst;
        refilled = now;
    } else if (now > refilled) {
        const double elapsed = std::chrono::duration<double>(now - refilled).count();
        tokens = std::min(burst, tokens + elapsed * ratePerSecond);
        refilled = now;
    }
    if (tokens < 1.0)
        return false;
    tokens -= 1.0;
    return true;
}

}  // namespace brindle::server

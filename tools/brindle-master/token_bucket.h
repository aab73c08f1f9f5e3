#pragma once

#include "instant.h"

namespace brindle::server {

// Allows bursts up to burst events, refilled at rate per second.
struct TokenBucket {
    double tokens = 0.0;
    SteadyTime refilled{};
    bool started = false;

    // Spends one token when there is one.
    bool take(SteadyTime now, double ratePerSecond, double burst);
    // Whether a token is there, without spending it.
    bool hasToken(SteadyTime now, double ratePerSecond, double burst);
    // Whether the bucket holds its whole burst again, as one never used does.
    bool isFull(SteadyTime now, double ratePerSecond, double burst);

private:
    void refill(SteadyTime now, double ratePerSecond, double burst);
};

}  // namespace brindle::server

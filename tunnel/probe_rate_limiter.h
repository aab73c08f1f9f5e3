#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "common/clock.h"
#include "common/net/address_identity.h"

namespace brindle {

// A channel list measures a host with one "PING" per list; a few people
// behind one address may look at the same time. Beyond that, answers to one
// address would only serve someone who forges it to aim "PONG"s at it.
constexpr int kProbeBurst = 16;
// One more answer per source address every this long (8 a second).
constexpr std::chrono::milliseconds kProbeRefill{125};
// Addresses tracked at once. Strangers who use more addresses share slots,
// and a busy slot is never handed to a newcomer, so nobody can reset the
// share of an address they aim at.
constexpr size_t kProbeSlots = 1024;

// Rations "PONG" answers per source address with a token bucket each, in a
// fixed table: memory and work per probe stay constant whatever the number
// of addresses.
class ProbeRateLimiter {
public:
    // Takes one answer from source's share; false when none is left.
    bool allow(const AddressIdentity &source, TimePoint now);

private:
    struct Slot {
        AddressIdentity key;
        bool used = false;
        int tokens = 0;
        TimePoint refilled{};
    };

    static void refill(Slot &slot, TimePoint now);

    // Allocated with the first probe.
    std::vector<Slot> slots_;
};

}  // namespace brindle

#include "tunnel/probe_rate_limiter.h"

namespace brindle {

void ProbeRateLimiter::refill(Slot &slot, TimePoint now) {
    if (now <= slot.refilled)
        return;
    const auto earned = (now - slot.refilled) / kProbeRefill;
    if (earned >= kProbeBurst - slot.tokens) {
        slot.tokens = kProbeBurst;
        slot.refilled = now;
        return;
    }
    slot.tokens += static_cast<int>(earned);
    slot.refilled += earned * kProbeRefill;
}

bool ProbeRateLimiter::allow(const AddressIdentity &source, TimePoint now) {
    if (slots_.empty())
        slots_.resize(kProbeSlots);
    Slot &slot = slots_[AddressIdentityHash{}(source) % kProbeSlots];
    if (slot.used)
        refill(slot, now);
    // A slot whose bucket is full again has been idle long enough to go to
    // another address; a busy one is shared.
    if (!slot.used || (slot.key != source && slot.tokens == kProbeBurst)) {
        slot.key = source;
        slot.used = true;
        slot.tokens = kProbeBurst;
        slot.refilled = now;
    }
    if (slot.tokens == 0)
        return false;
    --slot.tokens;
    return true;
}

}  // namespace brindle

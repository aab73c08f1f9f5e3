#include "tunnel/replay_window.h"

namespace brindle::secure {

// Bit (counter mod kWindowSize) stands for counter while it is within the
// window below highest_.
bool ReplayWindow::seen(uint64_t counter) const {
    const uint64_t slot = counter % kWindowSize;
    return (bits_[slot / 64] >> (slot % 64)) & 1u;
}

bool ReplayWindow::mayAccept(uint64_t counter) const {
    if (!any_ || counter > highest_)
        return true;
    if (highest_ - counter >= kWindowSize)
        return false;
    return !seen(counter);
}

void ReplayWindow::mark(uint64_t counter) {
    if (!any_ || counter > highest_) {
        // Slots between the old highest and the new one now stand for
        // counters never seen.
        const uint64_t from = any_ ? highest_ + 1 : 0;
        if (!any_ || counter - from >= kWindowSize) {
            bits_.fill(0);
        } else {
            for (uint64_t c = from; c < counter; ++c) {
                const uint64_t slot = c % kWindowSize;
                bits_[slot / 64] &= ~(uint64_t{1} << (slot % 64));
            }
        }
        highest_ = counter;
        any_ = true;
    }
    const uint64_t slot = counter % kWindowSize;
    bits_[slot / 64] |= uint64_t{1} << (slot % 64);
}

}  // namespace brindle::secure

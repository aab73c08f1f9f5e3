/*
 * Implements DelayQueue as a ring buffer in a vector that doubles when full and is released once
 * it drains. head_ marks the front, count_ the entries, and bytesQueued_ the payload bytes in use.
 */
#include "tunnel/delay_queue.h"

#include <utility>

namespace brindle {

namespace {

constexpr size_t kFirstCapacity = 8;
// A ring grown by a burst is given back once it drains, beyond this size.
constexpr size_t kKeptCapacity = 64;

}  // namespace

void DelayQueue::push(DelayedDatagram &&entry) {
    if (count_ == ring_.size()) {
        // Growth copies the entries in order starting from head_, so the new ring starts at 0. A
        // full ring of 8 becomes 16 with entries in slots 0 to 7.
        std::vector<DelayedDatagram> grown(ring_.empty() ? kFirstCapacity : ring_.size() * 2);
        for (size_t i = 0; i < count_; ++i)
            grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_.swap(grown);
        head_ = 0;
    }
    bytesQueued_ += entry.data.size();
    ring_[(head_ + count_) % ring_.size()] = std::move(entry);
    ++count_;
}

void DelayQueue::popFront() {
    if (count_ == 0)
        return;
    DelayedDatagram &entry = ring_[head_];
    bytesQueued_ -= entry.data.size();
    // Resetting the slot frees its payload now rather than when the slot is next reused.
    entry = DelayedDatagram();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    // An empty ring restarts at slot 0; a ring grown past 64 slots is freed entirely, and the next
    // push starts again at 8.
    if (count_ == 0) {
        head_ = 0;
        if (ring_.size() > kKeptCapacity)
            std::vector<DelayedDatagram>().swap(ring_);
    }
}

void DelayQueue::clear() {
    // Swapping with an empty vector frees the storage, which clear() on the vector alone would
    // keep.
    std::vector<DelayedDatagram>().swap(ring_);
    head_ = 0;
    count_ = 0;
    bytesQueued_ = 0;
}

}  // namespace brindle

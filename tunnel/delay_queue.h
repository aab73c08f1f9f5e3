#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/clock.h"

namespace brindle {

// One datagram held back for ping balancing. It keeps only its own bytes.
struct DelayedDatagram {
    std::vector<uint8_t> data;
    TimePoint stamp{};  // when it was queued
};

// First-in first-out queue of delayed datagrams on a ring, so that taking the
// front entry never moves the ones behind it. An empty queue holds no memory
// beyond its own members, which keeps idle peers cheap.
class DelayQueue {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }

    void push(DelayedDatagram &&entry);
    // The caller guarantees the queue is not empty.
    const DelayedDatagram &front() const { return ring_[head_]; }
    // Removes the front entry and releases its bytes.
    void popFront();
    // The entry at position index from the front, index < size().
    const DelayedDatagram &at(size_t index) const { return ring_[(head_ + index) % ring_.size()]; }
    void clear();

    // Bytes held in entries (payloads only).
    size_t bytesQueued() const { return bytesQueued_; }
    // Slots allocated on the ring.
    size_t capacity() const { return ring_.size(); }

private:
    std::vector<DelayedDatagram> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    size_t bytesQueued_ = 0;
};

}  // namespace brindle

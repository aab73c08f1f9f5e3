#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <poll.h>

#include "common/net/poll_task.h"

namespace brindle {

// What a wait learnt about the descriptors it watched, by their place in the
// list it was given. A wait that could not tell (or a place past the 64 it
// keeps) answers "may be readable", so a reader that trusts it only reads in
// vain, never misses input.
class WaitResult {
public:
    static constexpr size_t kKnownPlaces = 64;

    // Nothing known: every place may be readable.
    WaitResult() = default;
    static WaitResult known(uint64_t readable) { return WaitResult(true, readable); }

    bool mayBeReadable(size_t place) const {
        return !known_ || place >= kKnownPlaces || ((readable_ >> place) & 1u) != 0;
    }
    bool isKnown() const { return known_; }

private:
    WaitResult(bool known, uint64_t readable) : known_(known), readable_(readable) {}

    bool known_ = false;
    uint64_t readable_ = 0;
};

// Sleeps until one of the descriptors is readable or limit has passed,
// whichever comes first. Negative descriptors are skipped, a negative limit
// waits not at all. A descriptor in error does not cut the wait short, so a
// broken device cannot turn an idle loop into a spinning one. Keeps its
// poll list from one wait to the next: a loop that waits once per pass
// allocates nothing per pass.
class InputWait {
public:
    WaitResult wait(const std::vector<int> &descriptors, std::chrono::nanoseconds limit);
    // Whether the last wait found any descriptor readable.
    bool anyReadable() const { return anyReadable_; }

private:
    std::vector<pollfd> polled_;
    bool anyReadable_ = false;
};

// One wait of an InputWait of its own; true when a descriptor is readable.
bool waitForInput(const std::vector<int> &descriptors, std::chrono::nanoseconds limit);

// The same for descriptors watched for reading, writing or both; true when
// one of them is ready. An error or hang-up counts as ready here: the task
// that watches the descriptor is the one to find out what happened.
bool waitForWatches(const std::vector<net::Watch> &watches, std::chrono::nanoseconds limit);

}  // namespace brindle

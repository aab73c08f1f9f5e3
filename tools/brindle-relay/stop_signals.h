#pragma once

#include <csignal>

namespace brindle::relay {

// SIGINT and SIGTERM as a Stop request: while an object lives, the two
// signals no longer end the process but are queued, and stopRequested()
// collects them without waiting. The destructor restores the old signal
// mask. One object per process, created before any thread.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // False when the signals could not be taken over; they then end the
    // process as usual.
    bool isActive() const { return descriptor_ >= 0; }
    // True once a signal has arrived since construction.
    bool stopRequested();
    // Readable while a signal waits to be collected; -1 when inactive.
    int descriptor() const { return descriptor_; }

private:
    sigset_t previousMask_;
    int descriptor_ = -1;
    bool received_ = false;
};

}  // namespace brindle::relay

#pragma once

#include <csignal>

#include "common/unique_fd.h"

namespace brindle::cli {

// SIGINT and SIGTERM as a Stop request, for a tool whose loop polls a
// descriptor: while an object lives, the two signals no longer end the
// process but are queued, so a stop never lands in the middle of a save, and
// stopRequested() collects them without waiting. The destructor restores the
// old signal mask. One object per process, created before any thread.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // False when the signals could not be taken over; they then end the
    // process as usual.
    bool isActive() const { return descriptor_.isValid(); }
    // True once a signal has arrived since construction.
    bool stopRequested();
    // Readable while a signal waits to be collected; -1 when inactive.
    int descriptor() const { return descriptor_.get(); }

private:
    sigset_t previousMask_;
    UniqueFd descriptor_;
    bool received_ = false;
};

}  // namespace brindle::cli

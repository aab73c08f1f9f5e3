#include "stop_signals.h"

#include <csignal>

#include <sys/signalfd.h>
#include <unistd.h>

namespace brindle::cli {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Takes every queued signal off the descriptor; true when there was one.
bool drain(int descriptor) {
    bool any = false;
    signalfd_siginfo info;
    while (::read(descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        any = true;
    return any;
}

}  // namespace

StopSignals::StopSignals() {
    // A descriptor instead of a handler: the loop polls it between passes,
    // and no global flag is needed.
    const sigset_t set = stopSet();
    sigemptyset(&previousMask_);
    if (sigprocmask(SIG_BLOCK, &set, &previousMask_) != 0)
        return;
    descriptor_ = UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!descriptor_.isValid())
        sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
}

StopSignals::~StopSignals() {
    if (!descriptor_.isValid())
        return;
    // Signals already queued are consumed here, so that lifting the block
    // does not let one of them end the process after a clean stop.
    drain(descriptor_.get());
    descriptor_.reset();
    sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
}

bool StopSignals::stopRequested() {
    if (received_ || !descriptor_.isValid())
        return received_;
    received_ = drain(descriptor_.get());
    return received_;
}

}  // namespace brindle::cli

#include "stop_signals.h"

#include <csignal>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace brindle::relay {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    // A descriptor instead of a handler: the run loop polls it between
    // passes, and no global flag is needed.
    const sigset_t set = stopSet();
    sigemptyset(&previousMask_);
    if (sigprocmask(SIG_BLOCK, &set, &previousMask_) != 0)
        return;
    descriptor_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor_ < 0)
        sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
}

StopSignals::~StopSignals() {
    if (descriptor_ < 0)
        return;
    // Signals already queued are consumed here, so that lifting the block
    // does not let one of them end the process after a clean stop.
    signalfd_siginfo info;
    while (::read(descriptor_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    ::close(descriptor_);
    sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
}

bool StopSignals::stopRequested() {
    if (received_ || descriptor_ < 0)
        return received_;
    signalfd_siginfo info;
    while (::read(descriptor_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        received_ = true;
    return received_;
}

}  // namespace brindle::relay

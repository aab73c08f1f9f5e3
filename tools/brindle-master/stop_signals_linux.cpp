/*
 * Ignores SIGPIPE, then blocks SIGTERM and SIGINT and hands them to a non-blocking signalfd.
 */
#include "stop_signals.h"

#include <csignal>

#include <sys/signalfd.h>

namespace brindle::server {

UniqueFd openStopSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        return {};
    return UniqueFd(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
}

}  // namespace brindle::server

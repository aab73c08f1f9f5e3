#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <QTimer>

#include "app/core/input_wait.h"
#include "common/net/poll_task.h"

class QSocketNotifier;

namespace brindle {

// An idle wait inside the Qt event loop: sleeps until a watched descriptor
// is readable, the limit has passed or any event arrives, processing the
// events that arrive meanwhile. A window waits this way so that its buttons,
// keys and close box wake it as promptly as a datagram does. Lives on the
// thread of the event loop it waits in.
class EventLoopWait {
public:
    EventLoopWait();
    ~EventLoopWait();
    EventLoopWait(const EventLoopWait &) = delete;
    EventLoopWait &operator=(const EventLoopWait &) = delete;

    // Negative descriptors are skipped; a limit of zero or less returns at
    // once, knowing nothing. A descriptor's watch is kept, idle, from one
    // wait to the next while the descriptor is passed again, and dropped
    // when it is not. Says which descriptors the wait found readable.
    WaitResult wait(const std::vector<int> &descriptors, std::chrono::nanoseconds limit);
    // The same for a task's descriptors, watched for reading or writing for
    // the length of this wait only; one that is ready, in error or hung up
    // ends it.
    void waitForWatches(const std::vector<net::Watch> &watches, std::chrono::nanoseconds limit);
    // Drops every watch, as when the run that owned the descriptors ends.
    void forget();

private:
    struct Watch;
    void watchOnly(const std::vector<int> &descriptors);
    void setWatching(bool on);
    WaitResult readableFound(const std::vector<int> &descriptors) const;

    std::vector<std::unique_ptr<Watch>> watches_;
    QTimer deadline_;
    // The last round of the wait was woken by a descriptor in error only.
    bool wokenInError_ = false;
};

}  // namespace brindle

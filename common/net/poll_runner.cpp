/*
 * Drives a PollTask with poll(). Each round turns the task's watches into a pollfd set and waits
 * until a descriptor is ready or the deadline comes. It then reads the clock once, hands each
 * ready descriptor to onReady, and always ends with onTime. runOnce sizes the wait from the
 * deadline through timeUntil, serveReady does not wait at all, and runToEnd repeats runOnce until
 * the task reports it is finished.
 */
#include "common/net/poll_runner.h"

#include <cerrno>
#include <vector>

#include <poll.h>

namespace brindle::net {

namespace {

// The longest single wait: a task that names no deadline is still looked at.
constexpr std::chrono::milliseconds kMaxWait{1000};

// Polls the task's descriptors for timeout milliseconds and hands on what
// was ready, then the time.
void pollAndServe(PollTask &task, int timeout, const Clock &clock) {
    std::vector<Watch> watches;
    task.addWatches(watches);
    std::vector<pollfd> pollSet;
    pollSet.reserve(watches.size());
    for (const Watch &watch : watches) {
        const short events = static_cast<short>(((watch.events & kReadable) ? POLLIN : 0) |
                                                ((watch.events & kWritable) ? POLLOUT : 0));
        pollSet.push_back({watch.fd, events, 0});
    }
    // A failed or interrupted poll gives ready below 1: no descriptor is served, but onTime still
    // runs.
    const int ready = ::poll(pollSet.data(), pollSet.size(), timeout);
    // One time for every call of this round, taken after the wait.
    const SteadyTime now = clock.now();
    if (ready > 0) {
        for (const pollfd &entry : pollSet) {
            if (entry.revents == 0)
                continue;
            unsigned events = 0;
            // Hang-up, error and an invalid descriptor count as both readable and writable.
            // Whichever one the task waits for, its next read or write then meets the condition.
            if (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
                events |= kReadable;
            if (entry.revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))
                events |= kWritable;
            task.onReady(entry.fd, events, now);
        }
    }
    task.onTime(now);
}

}  // namespace

std::chrono::milliseconds timeUntil(SteadyTime deadline, SteadyTime now,
                                    std::chrono::milliseconds limit) {
    if (deadline <= now)
        return std::chrono::milliseconds(0);
    // At or beyond the limit, a task's kNever included, the wait is capped.
    if (deadline - now >= limit)
        return limit;
    // Rounded up so that poll does not wake just before the deadline: 1.2 ms left gives a 2 ms
    // wait.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

void runOnce(PollTask &task, std::chrono::milliseconds maxWait, const Clock &clock) {
    if (task.finished())
        return;
    const std::chrono::milliseconds wait = timeUntil(task.deadline(), clock.now(), maxWait);
    pollAndServe(task, static_cast<int>(wait.count()), clock);
}

void serveReady(PollTask &task, const Clock &clock) {
    if (!task.finished())
        pollAndServe(task, 0, clock);
}

void runToEnd(PollTask &task, const Clock &clock) {
    // Each wait lasts at most kMaxWait, so a task with no deadline and quiet descriptors still
    // gets onTime about once a second.
    while (!task.finished())
        runOnce(task, kMaxWait, clock);
}

}  // namespace brindle::net

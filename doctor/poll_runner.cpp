/*
 * Drives one DoctorTask with poll until it reports finished. Each pass rebuilds the watch list
 * from the task and waits until a descriptor is ready or the task's deadline comes. It then passes
 * the ready descriptors to onReady and always calls onTime afterwards.
 */
#include "doctor/poll_runner.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <poll.h>

namespace brindle::doctor {

namespace {

// The longest single wait: a task that names no deadline is still looked at.
constexpr std::chrono::milliseconds kMaxWait{1000};

int waitMilliseconds(SteadyTime deadline, SteadyTime now) {
    if (deadline <= now)
        return 0;
    if (deadline - now >= kMaxWait)
        return static_cast<int>(kMaxWait.count());
    // Rounded up so the wait never ends before the deadline: 1.2 ms left gives 2, not 1. The cap
    // of 1000 ms keeps a task with no deadline looked at.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace

void runToEnd(DoctorTask &task) {
    std::vector<Watch> watches;
    std::vector<pollfd> pollSet;
    while (!task.finished()) {
        watches.clear();
        task.addWatches(watches);
        pollSet.clear();
        for (const Watch &watch : watches) {
            const short events = static_cast<short>(((watch.events & kReadable) ? POLLIN : 0) |
                                                    ((watch.events & kWritable) ? POLLOUT : 0));
            pollSet.push_back({watch.fd, events, 0});
        }
        const int ready =
            ::poll(pollSet.data(), pollSet.size(),
                   waitMilliseconds(task.deadline(), std::chrono::steady_clock::now()));
        const SteadyTime now = std::chrono::steady_clock::now();
        if (ready > 0) {
            for (const pollfd &entry : pollSet) {
                if (entry.revents == 0)
                    continue;
                unsigned events = 0;
                // Hang-up and error count as both readable and writable, so the task's own read or
                // write meets the failure.
                if (entry.revents & (POLLIN | POLLHUP | POLLERR))
                    events |= kReadable;
                if (entry.revents & (POLLOUT | POLLHUP | POLLERR))
                    events |= kWritable;
                task.onReady(entry.fd, events, now);
            }
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        task.onTime(now);
    }
}

}  // namespace brindle::doctor

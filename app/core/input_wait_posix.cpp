#include "app/core/input_wait.h"

#include <cerrno>
#include <thread>

#include <poll.h>
#include <time.h>

namespace brindle {

namespace {

timespec toTimespec(std::chrono::nanoseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>((span - seconds).count());
    return result;
}

}  // namespace

bool waitForInput(const std::vector<int> &descriptors, std::chrono::nanoseconds limit) {
    using std::chrono::steady_clock;
    if (limit < std::chrono::nanoseconds::zero())
        limit = std::chrono::nanoseconds::zero();
    const steady_clock::time_point deadline = steady_clock::now() + limit;
    std::vector<pollfd> polled;
    polled.reserve(descriptors.size());
    for (int descriptor : descriptors) {
        if (descriptor >= 0)
            polled.push_back({descriptor, POLLIN, 0});
    }
    if (polled.empty()) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    // Nanoseconds rather than poll's milliseconds: a delayed datagram is due
    // to the microsecond, and rounding every wait up would make it late.
    const timespec timeout = toTimespec(limit);
    const int ready = ppoll(polled.data(), polled.size(), &timeout, nullptr);
    if (ready < 0) {
        // A signal ends the wait early, so that its handler's work is seen.
        if (errno != EINTR)
            std::this_thread::sleep_until(deadline);
        return false;
    }
    for (const pollfd &entry : polled) {
        if (entry.revents & POLLIN)
            return true;
    }
    // Woken by an error or hang-up only: sit out the rest of the limit.
    if (ready > 0)
        std::this_thread::sleep_until(deadline);
    return false;
}

bool waitForWatches(const std::vector<net::Watch> &watches, std::chrono::nanoseconds limit) {
    if (limit < std::chrono::nanoseconds::zero())
        limit = std::chrono::nanoseconds::zero();
    std::vector<pollfd> polled;
    polled.reserve(watches.size());
    for (const net::Watch &watch : watches) {
        if (watch.fd < 0)
            continue;
        const short events = static_cast<short>(((watch.events & net::kReadable) ? POLLIN : 0) |
                                                ((watch.events & net::kWritable) ? POLLOUT : 0));
        polled.push_back({watch.fd, events, 0});
    }
    if (polled.empty()) {
        std::this_thread::sleep_for(limit);
        return false;
    }
    const timespec timeout = toTimespec(limit);
    return ppoll(polled.data(), polled.size(), &timeout, nullptr) > 0;
}

}  // namespace brindle

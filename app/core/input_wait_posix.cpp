#include "app/core/input_wait.h"

#include <cerrno>
#include <thread>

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

WaitResult InputWait::wait(const std::vector<int> &descriptors, std::chrono::nanoseconds limit) {
    using std::chrono::steady_clock;
    if (limit < std::chrono::nanoseconds::zero())
        limit = std::chrono::nanoseconds::zero();
    const steady_clock::time_point deadline = steady_clock::now() + limit;
    // poll skips negative descriptors itself, so every place keeps its
    // index and the answer maps straight back to the caller's list.
    polled_.clear();
    anyReadable_ = false;
    bool any = false;
    for (int descriptor : descriptors) {
        polled_.push_back({descriptor, POLLIN, 0});
        any = any || descriptor >= 0;
    }
    if (!any) {
        std::this_thread::sleep_until(deadline);
        return WaitResult::known(0);
    }
    // Nanoseconds rather than poll's milliseconds: a delayed datagram is due
    // to the microsecond, and rounding every wait up would make it late.
    const timespec timeout = toTimespec(limit);
    const int ready = ppoll(polled_.data(), polled_.size(), &timeout, nullptr);
    if (ready < 0) {
        // A signal ends the wait early, so that its handler's work is seen.
        if (errno != EINTR)
            std::this_thread::sleep_until(deadline);
        return WaitResult();
    }
    uint64_t readable = 0;
    for (size_t place = 0; place < polled_.size(); ++place) {
        if ((polled_[place].revents & POLLIN) == 0)
            continue;
        anyReadable_ = true;
        if (place < WaitResult::kKnownPlaces)
            readable |= uint64_t{1} << place;
    }
    // Woken by an error or hang-up only: sit out the rest of the limit.
    if (!anyReadable_ && ready > 0)
        std::this_thread::sleep_until(deadline);
    return WaitResult::known(readable);
}

bool waitForInput(const std::vector<int> &descriptors, std::chrono::nanoseconds limit) {
    InputWait wait;
    (void)wait.wait(descriptors, limit);
    return wait.anyReadable();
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

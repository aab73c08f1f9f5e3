/*
 * Blocks until a listed descriptor is readable or the limit has passed, using poll's millisecond
 * timeout.
 */
#include "app/core/input_wait.h"

#include <cerrno>
#include <thread>

#include <poll.h>

namespace brindle {

void waitForInput(const std::vector<int> &descriptors, std::chrono::milliseconds limit) {
    using std::chrono::steady_clock;
    const steady_clock::time_point deadline = steady_clock::now() + limit;
    std::vector<pollfd> polled;
    polled.reserve(descriptors.size());
    for (int descriptor : descriptors) {
        if (descriptor >= 0)
            polled.push_back({descriptor, POLLIN, 0});
    }
    // With no descriptor to poll, the call is a plain sleep to the deadline.
    if (polled.empty()) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    const int ready = poll(polled.data(), polled.size(), static_cast<int>(limit.count()));
    if (ready < 0 && errno != EINTR) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    // Any readable descriptor ends the wait at once.
    for (const pollfd &entry : polled) {
        if (entry.revents & POLLIN)
            return;
    }
    // Woken by an error or hang-up only: sit out the rest of the limit.
    if (ready > 0)
        std::this_thread::sleep_until(deadline);
}

}  // namespace brindle

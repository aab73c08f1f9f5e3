/*
 * Aborts the process when one input runs too long, using a detached thread that polls a shared
 * start time instead of signalling the fuzzing thread. HangGuard's constructor starts that thread
 * once and stamps the start time. Its destructor clears the stamp, so time between inputs never
 * counts.
 */
#include "fuzz/support/hang_watchdog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brindle::fuzz {

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds of the steady clock when the running input started; 0 between
// inputs.
std::atomic<int64_t> inputStart{0};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void watch(std::chrono::seconds limit) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t started = inputStart.load();
        // The check only runs every 500 ms, so the abort can come about half a second after the
        // limit passes; a stamp of 0 means no input is running.
        if (started != 0 && nowNs() - started > std::chrono::nanoseconds(limit).count()) {
            std::fprintf(stderr, "fuzz watchdog: one input ran longer than %lld s: hang\n",
                         static_cast<long long>(limit.count()));
            std::abort();
        }
    }
}

void startOnce() {
    static std::once_flag started;
    std::call_once(started, [] {
        long seconds = 20;
        // A value that does not parse, or is below 1, becomes 1 second, never 0.
        if (const char *text = std::getenv("BRINDLE_FUZZ_HANG_SECONDS"))
            seconds = std::max(1L, std::strtol(text, nullptr, 10));
        std::thread(watch, std::chrono::seconds(seconds)).detach();
    });
}

}  // namespace

HangGuard::HangGuard() {
    startOnce();
    inputStart.store(nowNs());
}

HangGuard::~HangGuard() {
    inputStart.store(0);
}

}  // namespace brindle::fuzz

#pragma once

// What the idle benchmarks measure with: how long to stay idle and the CPU
// time a thread spent meanwhile.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

namespace brindle::bench {

// BRINDLE_IDLE_SECONDS, 10 when unset or not a positive number.
inline std::chrono::seconds idleDuration() {
    const char *text = std::getenv("BRINDLE_IDLE_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

// User and system time of the calling thread.
inline double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace brindle::bench

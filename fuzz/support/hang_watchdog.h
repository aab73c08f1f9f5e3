#pragma once

#include <chrono>

namespace brindle::fuzz {

// Hang detection that leaves the fuzzing thread alone. libFuzzer's own
// (-timeout) interrupts that thread with SIGALRM, and an interrupted poll or
// receive makes the code under test give up early, which reads as a wrong
// result. scripts/fuzz.sh therefore runs with -timeout=0, and every target
// marks each input with a HangGuard: a watchdog thread aborts the process
// when one input runs longer than the limit (BRINDLE_FUZZ_HANG_SECONDS,
// default 20), and libFuzzer keeps that input like a crash.
class HangGuard {
public:
    HangGuard();
    ~HangGuard();
    HangGuard(const HangGuard &) = delete;
    HangGuard &operator=(const HangGuard &) = delete;
};

}  // namespace brindle::fuzz

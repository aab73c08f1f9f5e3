#pragma once

#include <chrono>
#include <vector>

#include "common/clock.h"
#include "common/net/poll_task.h"

namespace brindle::net {

// Each form reads the time it hands the task, and measures the task's
// deadline against, from clock: the one the task was started on.

// Runs a started task to its end on this thread with poll(): for a caller
// that has nothing else to do meanwhile.
void runToEnd(PollTask &task, const Clock &clock);

// One round: waits at most maxWait for the task's descriptors or its
// deadline, then hands it what poll reported and the time. The caller loops
// while it has other things to look at between rounds.
void runOnce(PollTask &task, std::chrono::milliseconds maxWait, const Clock &clock);

// Hands the task what its descriptors are ready for now, without waiting,
// then the time: for a caller that waited on them some other way.
void serveReady(PollTask &task, const Clock &clock);

// Milliseconds from now until deadline, at most limit, rounded up.
std::chrono::milliseconds timeUntil(SteadyTime deadline, SteadyTime now,
                                    std::chrono::milliseconds limit);

}  // namespace brindle::net

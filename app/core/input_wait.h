#pragma once

#include <chrono>
#include <vector>

#include "common/net/poll_task.h"

namespace brindle {

// Sleeps until one of the descriptors is readable or limit has passed,
// whichever comes first; true when a descriptor is readable. Negative
// descriptors are skipped, a negative limit waits not at all. A descriptor in
// error does not cut the wait short, so a broken device cannot turn an idle
// loop into a spinning one.
bool waitForInput(const std::vector<int> &descriptors, std::chrono::nanoseconds limit);

// The same for descriptors watched for reading, writing or both; true when
// one of them is ready. An error or hang-up counts as ready here: the task
// that watches the descriptor is the one to find out what happened.
bool waitForWatches(const std::vector<net::Watch> &watches, std::chrono::nanoseconds limit);

}  // namespace brindle

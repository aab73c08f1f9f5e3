#pragma once

#include <chrono>
#include <vector>

namespace brindle {

// Sleeps until one of the descriptors is readable or limit has passed,
// whichever comes first; true when a descriptor is readable. Negative
// descriptors are skipped, a negative limit waits not at all. A descriptor in
// error does not cut the wait short, so a broken device cannot turn an idle
// loop into a spinning one.
bool waitForInput(const std::vector<int> &descriptors, std::chrono::nanoseconds limit);

}  // namespace brindle

#pragma once

#include <chrono>
#include <vector>

namespace brindle {

// Sleeps until one of the descriptors is readable or limit has passed,
// whichever comes first. Negative descriptors are skipped. A descriptor in
// error does not cut the wait short, so a broken device cannot turn an idle
// loop into a spinning one.
void waitForInput(const std::vector<int> &descriptors, std::chrono::milliseconds limit);

}  // namespace brindle

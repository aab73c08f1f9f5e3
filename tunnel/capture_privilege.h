#pragma once

#include <string>

namespace brindle {

// Whether this process may capture itself: both capture capabilities
// effective (given as ambient capabilities by a service manager, say).
bool holdsCaptureCapabilities();

// Clears the effective, permitted, inheritable and ambient capabilities of
// this process for good. False, with the reason, when any is left.
bool dropAllCapabilities(std::string &error);

}  // namespace brindle

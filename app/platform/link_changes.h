#pragma once

#include "common/unique_fd.h"

namespace brindle {

// A descriptor that turns readable when a network device appears, goes or
// changes state, so a watch over the devices needs no timer; invalid where
// the platform offers none (or it could not be opened).
UniqueFd openLinkChangeSocket();
// Reads away what has arrived, without waiting: the reader only needs to
// know that something changed.
void drainLinkChanges(int descriptor);

}  // namespace brindle

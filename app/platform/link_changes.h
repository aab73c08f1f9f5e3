#pragma once

namespace brindle {

// A descriptor that turns readable when a network device appears, goes or
// changes state, so a watch over the devices needs no timer; -1 where the
// platform offers none (or it could not be opened). The caller closes it.
int openLinkChangeSocket();
// Reads away what has arrived, without waiting: the reader only needs to
// know that something changed.
void drainLinkChanges(int descriptor);

}  // namespace brindle

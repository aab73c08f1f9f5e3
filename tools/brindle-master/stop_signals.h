#pragma once

#include "common/unique_fd.h"

namespace brindle::server {

// SIGTERM and SIGINT become readable data on the returned descriptor, which
// the event loop polls, so a stop never lands in the middle of a save. Also
// ignores SIGPIPE: a peer that goes away shows as a failed send. Invalid when
// the signals cannot be redirected.
UniqueFd openStopSignals();

}  // namespace brindle::server

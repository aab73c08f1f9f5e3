#pragma once

// Exit statuses the tools share.

namespace brindle::cli {

constexpr int kExitOk = 0;
// Could not start, or failed while running.
constexpr int kExitFailure = 1;
// A bad command line.
constexpr int kExitUsage = 2;

}  // namespace brindle::cli

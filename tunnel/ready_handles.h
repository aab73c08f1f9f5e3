#pragma once

#include <cstddef>
#include <cstdint>

namespace brindle {

// Which of a Tunnel's handles may have input, as the wait before a pass
// found them: its socket, and its capture interfaces by their place in the
// list. A handle known to have nothing is not read at all, so a pass makes
// no read that finds nothing. The default, "everything may", suits a caller
// without such a wait: every handle is then read until it has nothing.
struct ReadyHandles {
    static constexpr size_t kKnownInterfaces = 64;

    bool socket = true;
    // Bit i for interface i; interfaces past kKnownInterfaces are always read.
    uint64_t interfaces = ~uint64_t{0};

    bool interfaceMayHaveInput(size_t index) const {
        return index >= kKnownInterfaces || ((interfaces >> index) & 1u) != 0;
    }
};

}  // namespace brindle

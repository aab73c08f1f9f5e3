#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/mac_address.h"

namespace brindle {

// A system-link session holds at most 16 consoles. Lists never shrink during
// a run, so the bound leaves room for consoles that come and go and for the
// odd other device whose frames pass the system-link test, while keeping what
// one peer (or anyone who forges frames) can make a relay remember small.
constexpr size_t kConsoleLimit = 64;

// The consoles seen on one side of the relay, in the order first seen, at
// most kConsoleLimit of them, with membership answered in constant time. The
// relay asks on every frame, so the answer must not cost more as a list fills.
class ConsoleTable {
public:
    enum class AddResult { Added, Known, Full };

    AddResult add(const MacAddress &mac);
    bool contains(const MacAddress &mac) const;
    bool full() const { return entries_.size() >= kConsoleLimit; }
    size_t size() const { return entries_.size(); }
    const std::vector<MacAddress> &entries() const { return entries_; }

private:
    // Open addressing at half load: 0 is an empty slot, otherwise the entry's
    // index plus one.
    static constexpr size_t kSlots = 2 * kConsoleLimit;
    static size_t slotOf(const MacAddress &mac);

    std::vector<MacAddress> entries_;
    std::array<uint8_t, kSlots> slots_{};
};

}  // namespace brindle

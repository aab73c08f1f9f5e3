#include "tunnel/console_table.h"

namespace brindle {

static_assert(kConsoleLimit < 255, "slots hold an entry index plus one in a byte");

size_t ConsoleTable::slotOf(const MacAddress &mac) {
    // The low bytes of a hardware address are the ones that vary between
    // devices of one maker. A stranger who picks addresses that collide only
    // lengthens probes within this fixed table.
    uint32_t hash = 2166136261u;
    for (uint8_t byte : mac.bytes)
        hash = (hash ^ byte) * 16777619u;
    return hash % kSlots;
}

bool ConsoleTable::contains(const MacAddress &mac) const {
    for (size_t slot = slotOf(mac), probes = 0; probes < kSlots;
         slot = (slot + 1) % kSlots, ++probes) {
        if (slots_[slot] == 0)
            return false;
        if (entries_[slots_[slot] - 1u] == mac)
            return true;
    }
    return false;
}

ConsoleTable::AddResult ConsoleTable::add(const MacAddress &mac) {
    size_t slot = slotOf(mac);
    for (; slots_[slot] != 0; slot = (slot + 1) % kSlots) {
        if (entries_[slots_[slot] - 1u] == mac)
            return AddResult::Known;
    }
    if (full())
        return AddResult::Full;
    // Reserved once, so that learning a console later never reallocates.
    if (entries_.empty())
        entries_.reserve(kConsoleLimit);
    entries_.push_back(mac);
    slots_[slot] = static_cast<uint8_t>(entries_.size());
    return AddResult::Added;
}

}  // namespace brindle

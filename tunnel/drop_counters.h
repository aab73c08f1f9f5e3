#pragma once

#include <cstdint>

namespace brindle {

// Datagrams and frames a Tunnel turned away because of where they came from
// or what they held, by reason. Counted, never reported one by one: they are
// what an open port on the Internet receives.
struct DropCounters {
    // A welcomed peer that never answered a ping gave way to a newcomer.
    uint64_t unprovenEvicted = 0;
    // A frame from a console that did not fit its side's console list.
    uint64_t consoleBound = 0;
    // A "PING" beyond its source address's share of answers.
    uint64_t rateLimited = 0;
    // A hello turned away because the host has its maximum of clients.
    uint64_t clientLimit = 0;
    // Fits no rule, or its sender may not send it.
    uint64_t badDatagram = 0;
};

}  // namespace brindle

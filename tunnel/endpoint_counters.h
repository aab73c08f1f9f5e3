#pragma once

#include <cstdint>

namespace brindle {

// What an emulator endpoint did with the datagrams it read and the frames it
// sent. Drops are counted, never reported one by one: an endpoint on a LAN
// address hears whatever is sent to its port.
struct EndpointCounters {
    uint64_t framesIn = 0;   // frames handed to the relay
    uint64_t framesOut = 0;  // datagrams sent to emulators
    uint64_t droppedEmpty = 0;
    uint64_t droppedOversized = 0;      // more than a full Ethernet frame
    uint64_t droppedNotSystemLink = 0;  // runts and other traffic
    uint64_t droppedStranger = 0;       // from an address it may not hear
    uint64_t droppedNoRoom = 0;         // a new emulator while the table is full
    uint64_t oversizedNotSent = 0;      // frames from peers no emulator can take
    uint64_t refusedNotSent = 0;        // not a console's system-link frame
    // Reads that stopped at their bound with no frame among the datagrams:
    // a flood held off so that the rest of the pass goes on.
    uint64_t floodBounded = 0;

    uint64_t dropped() const {
        return droppedEmpty + droppedOversized + droppedNotSystemLink + droppedStranger +
               droppedNoRoom + oversizedNotSent + refusedNotSent + floodBounded;
    }
    EndpointCounters &operator+=(const EndpointCounters &other) {
        framesIn += other.framesIn;
        framesOut += other.framesOut;
        droppedEmpty += other.droppedEmpty;
        droppedOversized += other.droppedOversized;
        droppedNotSystemLink += other.droppedNotSystemLink;
        droppedStranger += other.droppedStranger;
        droppedNoRoom += other.droppedNoRoom;
        oversizedNotSent += other.oversizedNotSent;
        refusedNotSent += other.refusedNotSent;
        floodBounded += other.floodBounded;
        return *this;
    }
};

}  // namespace brindle

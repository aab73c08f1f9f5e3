#pragma once

#include <cstddef>
#include <cstdint>

namespace brindle {

// What a received datagram is by its bytes alone, before sender and role are
// considered. Frames win over everything: any datagram of more than 37 bytes
// that passes the system-link test is a frame, whatever its first bytes.
enum class DatagramKind {
    Frame,
    Hello,
    Welcome,
    Ping,
    Acknowledge,
    Cool,
    MaxPing,
    Done,
    Probe,
    UnknownCode,  // four bytes, none of the codes above
    Runt,         // fewer than four bytes
    Bnat,
    Nick,
    Other,  // longer than four bytes, no frame, unknown tag
};

DatagramKind classifyDatagram(const uint8_t *data, size_t size);

}  // namespace brindle

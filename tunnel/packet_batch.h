#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/net/socket_address.h"

namespace brindle {

// Room for the packets one system call brings in at once: a frame buffer's
// worth of bytes per slot, so that nothing a socket may deliver is ever cut.
// Allocated once per Tunnel; the pages of a slot are touched only by packets
// that large, so small frames keep its memory small.
class PacketBatch {
public:
    static constexpr int kSlots = 16;
    static constexpr size_t kSlotBytes = 65535;

    PacketBatch() : bytes_(new uint8_t[kSlots * kSlotBytes]) {}
    PacketBatch(const PacketBatch &) = delete;
    PacketBatch &operator=(const PacketBatch &) = delete;

    uint8_t *slot(int index) { return bytes_.get() + static_cast<size_t>(index) * kSlotBytes; }

    // Filled by the call that received: count packets, each with its length
    // (its whole length when truncated is set: only kSlotBytes were kept)
    // and, from a socket that says, its source.
    int count = 0;
    size_t length[kSlots] = {};
    bool truncated[kSlots] = {};
    SocketAddress source[kSlots];

private:
    std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace brindle

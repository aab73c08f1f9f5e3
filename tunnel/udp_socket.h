#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <sys/types.h>

#include "common/net/socket_address.h"
#include "common/unique_fd.h"
#include "tunnel/packet_batch.h"

namespace brindle {

// A relay at 20,000 datagrams a second fills the kernel's default 208 KiB
// receive buffer in about 8 ms, so any stall of the loop longer than that
// dropped frames. 4 MiB rides out stalls of a few hundred milliseconds.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Sends one datagram on a descriptor the caller keeps open. Gives the byte
// count or -1; callers in the engine ignore failures of single sends.
ssize_t sendDatagram(int descriptor, const uint8_t *data, size_t length,
                     const SocketAddress &destination);

// Datagrams to go out in one system call, each with its bytes and its
// destination; both must stay as they are until the batch is sent.
struct SendBatch {
    static constexpr int kEntries = 64;

    bool full() const { return count == kEntries; }
    void add(const uint8_t *bytes, size_t size, const SocketAddress &to) {
        data[count] = bytes;
        length[count] = size;
        destination[count] = &to;
        ++count;
    }

    int count = 0;
    const uint8_t *data[kEntries] = {};
    size_t length[kEntries] = {};
    const SocketAddress *destination[kEntries] = {};
};

// A UDP socket closed by its descriptor's owner. Move-only.
class UdpSocket {
public:
    UdpSocket() = default;

    // A datagram socket of the family; an invalid socket when that fails.
    static UdpSocket create(int family);

    bool isValid() const { return socket_.isValid(); }
    int descriptor() const { return socket_.get(); }

    // Lets an IPv6 socket carry IPv4 traffic as IPv4-mapped addresses.
    bool allowIpv4Mapped();
    bool bind(const SocketAddress &address);
    // Asks for kernel buffers of the given size in each direction, beyond
    // the system's default cap where the process may (CAP_NET_ADMIN, which
    // capture needs anyway). Gives the receive buffer size the kernel
    // granted, or 0 on failure; a smaller buffer than asked is no error.
    int enlargeBuffers(int bytes);
    // The bound address, or an unset one.
    SocketAddress localAddress() const;

    ssize_t sendTo(const uint8_t *data, size_t length, const SocketAddress &destination) const;
    // Sends every datagram of batch, in order, in as few system calls as the
    // system allows, and empties it. A datagram that fails is skipped, as a
    // failed sendTo is.
    void sendBatch(SendBatch &batch) const;
    // Never waits. Gives the datagram length (cut to capacity) or -1; source
    // is cleared first and then holds the sender's address.
    ssize_t receiveFrom(uint8_t *buffer, size_t capacity, SocketAddress &source) const;
    // Never waits. Up to max datagrams (at most PacketBatch::kSlots) in one
    // system call, into batch with their sources; batch.count is how many
    // came. Fewer than max means none was left. -1 (batch.count 0) when the
    // call failed, with errno as the system left it.
    int receiveBatch(PacketBatch &batch, int max) const;
    // Whether a datagram is pending, waiting at most timeout. A failed test
    // counts as nothing pending.
    bool waitReadable(std::chrono::milliseconds timeout) const;

    void close() { socket_.reset(); }

private:
    explicit UdpSocket(UniqueFd socket) : socket_(std::move(socket)) {}

    UniqueFd socket_;
};

}  // namespace brindle

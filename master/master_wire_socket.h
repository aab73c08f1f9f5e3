#pragma once

// The one TCP connection of a master server exchange, owned and closed here.

#include <chrono>
#include <cstddef>

#include <sys/socket.h>

namespace brindle {

class MasterWireSocket {
public:
    MasterWireSocket() = default;
    explicit MasterWireSocket(int descriptor) : descriptor_(descriptor) {}
    ~MasterWireSocket();
    MasterWireSocket(MasterWireSocket &&other) noexcept;
    MasterWireSocket &operator=(MasterWireSocket &&other) noexcept;
    MasterWireSocket(const MasterWireSocket &) = delete;
    MasterWireSocket &operator=(const MasterWireSocket &) = delete;

    bool isOpen() const { return descriptor_ >= 0; }

    // Creates a stream socket for the address with both time-outs set, lets
    // an IPv6 socket carry IPv4-mapped addresses, and connects. Returns a
    // closed socket on any failure.
    static MasterWireSocket connectTo(const sockaddr *address, socklen_t length,
                                      std::chrono::milliseconds timeout);
    // Resolves host and port (first address only) and connects to it.
    static MasterWireSocket connectToHost(const char *host, const char *port,
                                          std::chrono::milliseconds timeout);

    // True when every byte went out in one call.
    bool sendWhole(const char *data, size_t length);
    // One receive call of up to capacity bytes, the receive time-out renewed
    // first. Returns the count, 0 on close, -1 on error or time-out.
    long receive(char *buffer, size_t capacity, std::chrono::milliseconds timeout);
    // Exactly one byte or false.
    bool receiveByte(char *byte, std::chrono::milliseconds timeout);

private:
    bool setTimeout(int option, std::chrono::milliseconds timeout);

    int descriptor_ = -1;
};

}  // namespace brindle

#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "common/net/socket_address.h"
#include "tunnel/capture_rules.h"
#include "tunnel/endpoint_counters.h"
#include "tunnel/endpoint_spec.h"
#include "tunnel/udp_socket.h"

namespace brindle {

// An emulator's "UDP tunnel" network card as a capture interface: every
// datagram is one whole Ethernet frame, both ways, on one bound UDP socket.
// Needs no privilege. Frames either way keep the shape of the injection
// rule (capture_rules.h): a console's system-link frame on an allowed port.
// Without a fixed peer it sends to the emulators heard
// in the last minute (at most kMaxEmulators), learnt only from loopback and
// private addresses; the emulators on one endpoint hear each other, as on a
// LAN, and no frame goes back to its sender.
//
// Copies share the socket and what was learnt: the lock to the active
// interface copies the interface it keeps, and the port must not be bound
// twice. The socket closes with the last copy that holds it.
class EmulatorEndpoint {
public:
    // A full untagged frame with its check sequence.
    static constexpr size_t kMaxFrameBytes = 1518;
    static constexpr size_t kMaxEmulators = 8;
    static constexpr std::chrono::seconds kEmulatorLifetime{60};
    // Datagrams one readFrame call reads at most, frame or not, so that a
    // flood on the endpoint port cannot hold up the rest of a pass.
    static constexpr int kDatagramsPerRead = 16;

    // spec is the "udp:" text, kept as the interface's name. clock (the
    // steady clock when null) times the emulators out; it must outlive
    // every copy.
    explicit EmulatorEndpoint(const char *spec, const Clock *clock = nullptr);

    // Binds the endpoint. An endpoint that is open (itself or through a
    // copy) stays as it is: a port is never bound twice. False, with the
    // reason in errorText, for a text that is no endpoint or a failed bind.
    [[nodiscard]] bool open();
    // The UDP ports frames may use either way; the system-link port alone
    // unless set. Copies made afterwards share it.
    void setInjectPorts(const brindle_port_ranges &ports) { ports_ = ports; }
    // Lets go of the socket; it closes once no copy holds it.
    void close();
    bool isOpen() const { return shared_ != nullptr; }

    // Reads up to kDatagramsPerRead datagrams and gives the first that is a
    // frame from an emulator it may hear: -1 when closed, 0 when none came,
    // else the frame's length. Everything else is dropped and counted. The
    // frame also goes to the endpoint's other emulators.
    int readFrame(uint8_t *buffer, size_t capacity);
    // Sends the frame to every current emulator: 0 when every send went
    // out, -1 when closed, the frame too large or of another shape, or a
    // send failed.
    int inject(const uint8_t *frame, size_t length);

    const char *deviceName() const { return deviceName_; }
    const char *errorText() const { return errorText_; }
    int selectableFd() const;
    // The bound address, unset when closed.
    SocketAddress localAddress() const;
    EndpointCounters counters() const;
    // Emulators that would be sent a frame now.
    size_t emulatorCount() const;

private:
    struct Emulator {
        SocketAddress address;
        TimePoint lastHeard{};
        bool used = false;
    };
    struct Shared {
        UdpSocket socket;
        SocketAddress peer;
        std::array<Emulator, kMaxEmulators> emulators{};
        EndpointCounters counters;
    };

    bool isCurrent(const Emulator &emulator, TimePoint now) const;
    // A console's system-link frame on an allowed port (the injection rule's
    // shape; an endpoint has no neighbours to ask about).
    bool hasFrameShape(const uint8_t *frame, size_t length) const;
    // Whether the datagram's sender may be heard, learning it when it may.
    bool admit(const SocketAddress &source);
    bool learn(const SocketAddress &source);
    // Sends to every current emulator but skip (unset: to all).
    bool sendToEmulators(const uint8_t *frame, size_t length, const SocketAddress &skip);

    char deviceName_[256] = {};
    char errorText_[256] = {};
    const Clock *clock_;
    brindle_port_ranges ports_ = brindle_default_ports();
    std::shared_ptr<Shared> shared_;
};

}  // namespace brindle

#pragma once

// Drives one real Tunnel per fuzz input through its real socket and, when a
// LAN is wanted, real capture handles on veth pairs. The input is a header
// byte and a list of operations (datagrams from fixed loopback sources,
// frames on the LAN, the periodic calls of the run loop, clock steps,
// settings). After every operation the rig checks what must hold whatever the
// input: no frame lost, duplicated, altered or sent back where it came from,
// no peer beyond the rules, no console list beyond its bound, nothing odd on
// the wire, and nothing sent anywhere but to a peer, the master server, the
// sender of a "PING" or the target of a "bnat" from the master's exact
// address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "fuzz/support/lan_link.h"
#include "fuzz/support/loopback_sniffer.h"
#include "fuzz/support/udp_endpoint.h"
#include "tests/support/fake_clock.h"
#include "tunnel/capture_interface.h"

namespace brindle {
class Tunnel;
}

namespace brindle::fuzz {

class TunnelRig {
public:
    // Enters a private network namespace first; with a LAN, builds the veth
    // pairs there. Ends the process when the rig cannot be built.
    explicit TunnelRig(bool withLan);
    ~TunnelRig();

    void run(const uint8_t *data, size_t size);

private:
    using Bytes = std::vector<uint8_t>;
    // An exact UDP destination: IPv6 address (IPv4 mapped) and port.
    using Destination = std::pair<std::array<uint8_t, 16>, uint16_t>;
    struct Run;

    void drainAll();
    // Reads every datagram waiting at the sources and checks each one.
    void checkOutgoing();
    // Waits for one exact datagram at a source; the others met on the way are
    // checked too. False when it did not come.
    bool awaitDatagram(size_t source, const Bytes &expected);
    void noteDatagram(size_t source, const Bytes &datagram);
    // Reads frames the tunnel put on the LAN and checks each one; with
    // expected, waits for that frame. False when it did not come.
    bool collectLan(const Bytes *expected);
    void noteLanFrame(const Bytes &frame);
    void checkState(const Tunnel &tunnel, size_t hostSource) const;
    // Starts an operation's record of where the tunnel may send: its peers,
    // the master server, and in a client its host.
    void allowCurrent(const Tunnel &tunnel, bool masterKnown);
    // Records what a datagram the rig is about to send to the tunnel allows
    // it to send back: an answer to a hello or a "PING", a NAT opening for
    // a "bnat" from the master.
    void noteSending(size_t source, const Bytes &datagram);
    // Checks every datagram the tunnel sent since the last check.
    void checkDestinations();

    void deliverOne(Run &run, size_t source, const Bytes &datagram, int limit);
    void deliverBurst(Run &run, const std::vector<std::pair<size_t, Bytes>> &datagrams, int limit);
    void injectLan(Run &run, const std::vector<Bytes> &frames);
    void capture(Run &run, int maxFrames);
    // Frames from count distinct source addresses, sent by one source.
    void consoleBurst(Run &run, size_t source, size_t count, uint8_t seed);
    // count distinct console addresses writing one frame each on the LAN,
    // then one capture of them all.
    void lanConsoleBurst(Run &run, size_t count, uint8_t seed);

    bool withLan_;
    std::vector<std::unique_ptr<UdpEndpoint>> sources_;
    std::unique_ptr<LanLink> wire_;     // the consoles' side of the LAN
    std::unique_ptr<LanLink> arrival_;  // sees what reaches the tunnel's device
    // The tunnel's capture devices, lent to each input's Tunnel and taken
    // back: opening and closing a capture handle waits for the kernel to
    // retire the old one, which would cost tens of milliseconds per input.
    CaptureInterface lan_;
    CaptureInterface idle_;

    // Multisets, per input: what may legitimately appear where.
    std::map<Bytes, int> lanInjected_;                  // frames put on the LAN by consoles
    std::map<std::pair<size_t, Bytes>, int> received_;  // frame datagrams seen per source
    std::map<Bytes, int> sentByPeers_;                  // frame datagrams sent to the tunnel
    std::map<Bytes, int> seenOnLan_;                    // frames the tunnel injected
    std::set<uint64_t> lanSources_;                     // consoles that wrote on the LAN
    std::set<uint64_t> deviceAddresses_;                // the tunnel's devices' own

    LoopbackSniffer sniffer_;
    uint16_t tunnelPort_ = 0;
    std::set<Destination> allowed_;  // per operation
    // Senders of a "PING" or a hello: answered whenever the tunnel reads
    // them, which may be an operation later when a burst left them unread.
    std::set<Destination> askers_;
    std::multiset<Destination> openings_;  // NAT openings valid "bnat"s asked for
};

}  // namespace brindle::fuzz

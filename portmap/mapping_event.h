#pragma once

// What the router made of a request to forward the host's UDP port, as
// data, and the one line of text both front ends show for it.

#include <chrono>
#include <cstdint>
#include <string>

namespace brindle::portmap {

enum class Protocol { None, NatPmp, Upnp };

enum class MappingState {
    // Forwarded: protocol, outsideAddress, externalPort, lifetime.
    Opened,
    // Forwarded, but outsideAddress is not what the Internet sees: another
    // NAT sits in front of the router. note says why.
    NotEnough,
    // Neither protocol got an answer from a router.
    NoAnswer,
    // The router answered and said no: note is its reason.
    Refused,
    // Another machine holds the port on the router: note is its address.
    Conflict,
};

// Why an outside address cannot be reached from the Internet.
enum class OutsideKind { Public, Unknown, SharedCgnat, Private };

struct MappingEvent {
    MappingState state = MappingState::NoAnswer;
    Protocol protocol = Protocol::None;
    std::string outsideAddress;
    uint16_t externalPort = 0;
    uint16_t internalPort = 0;
    // The LAN address the forwarding goes to, as the router sees it.
    std::string lanAddress;
    std::string note;
    // Zero for a permanent mapping.
    std::chrono::seconds lifetime{0};
};

// "NAT-PMP" or "UPnP IGD".
const char *protocolName(Protocol protocol);

// The kind of a dotted IPv4 address: Unknown for anything else, 0.0.0.0 and
// other addresses no router can be reached at.
OutsideKind classifyOutside(const std::string &address);

// An Opened event checked against what is known of the outside world: the
// router's own address, and the address the master server sees (empty when
// not known). Stays Opened, or becomes NotEnough with its reason.
MappingEvent judgeOutside(MappingEvent opened, const std::string &masterSeen);

// The line after "Port mapping: ".
std::string describe(const MappingEvent &event);

// The whole line a front end prints or shows.
std::string mappingLine(const MappingEvent &event);

}  // namespace brindle::portmap

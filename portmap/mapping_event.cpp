/*
 * Checks what a router reported about a port mapping and turns the outcome into one line of text.
 * classifyOutside parses a dotted IPv4 address and sorts it by range. judgeOutside uses that
 * sorting, and the address the master server reports, to turn an Opened event into NotEnough with
 * a reason in note. describe picks the wording for each state and passes router-supplied text
 * through fromRouter; mappingLine adds the prefix.
 */
#include "portmap/mapping_event.h"

#include <arpa/inet.h>

namespace brindle::portmap {

namespace {

// inet_pton returns 1 only for a complete dotted quad. The result is in network order, so it is
// converted to host order for the numeric masks in inRange.
bool parseIpv4(const std::string &text, uint32_t &address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

bool inRange(uint32_t address, uint32_t network, int prefix) {
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

// Texts a router sends (its reason, the holder's address) go into one line
// of the relay's output and the window's: printable ASCII only, and short.
constexpr size_t kRouterTextLength = 120;

// Cuts to 120 bytes first, then replaces each byte outside 0x20..0x7e with '?'. So "a\tb" becomes
// "a?b", and each byte of a multibyte UTF-8 character becomes its own '?'.
std::string fromRouter(const std::string &text) {
    std::string clean = text.substr(0, kRouterTextLength);
    for (char &c : clean) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    }
    return clean;
}

std::string portText(uint16_t port) {
    return std::to_string(port);
}

// Adds the LAN target only when the router named one, and the internal port only when it differs
// from the external. A lifetime of zero is read as a permanent mapping.
std::string openedText(const MappingEvent &event) {
    std::string text =
        std::string("opened by ") + protocolName(event.protocol) + ": outside address " +
        (event.outsideAddress.empty() ? "unknown" : fromRouter(event.outsideAddress)) +
        ", UDP port " + portText(event.externalPort);
    if (!event.lanAddress.empty())
        text += " to " + fromRouter(event.lanAddress);
    if (event.externalPort != event.internalPort)
        text += " port " + portText(event.internalPort);
    text += event.lifetime.count() == 0 ? " (permanent, removed when hosting stops)"
                                        : " (renewed while hosting)";
    return text;
}

}  // namespace

const char *protocolName(Protocol protocol) {
    switch (protocol) {
        case Protocol::NatPmp:
            return "NAT-PMP";
        case Protocol::Upnp:
            return "UPnP IGD";
        case Protocol::None:
            break;
    }
    return "no protocol";
}

OutsideKind classifyOutside(const std::string &address) {
    uint32_t value = 0;
    if (!parseIpv4(address, value) || value == 0)
        return OutsideKind::Unknown;
    if (inRange(value, 0x64400000, 10))  // 100.64.0.0/10
        return OutsideKind::SharedCgnat;
    // These are the three private IPv4 ranges; a router with such an outside address is itself
    // behind another router.
    if (inRange(value, 0x0A000000, 8) || inRange(value, 0xAC100000, 12) ||
        inRange(value, 0xC0A80000, 16))
        return OutsideKind::Private;
    // Loopback, link-local and the reserved top: no outside address at all.
    if (inRange(value, 0x7F000000, 8) || inRange(value, 0xA9FE0000, 16) ||
        inRange(value, 0xE0000000, 3))
        return OutsideKind::Unknown;
    return OutsideKind::Public;
}

MappingEvent judgeOutside(MappingEvent opened, const std::string &masterSeen) {
    // Only Opened events are judged; an event in any other state comes back unchanged.
    if (opened.state != MappingState::Opened)
        return opened;
    switch (classifyOutside(opened.outsideAddress)) {
        case OutsideKind::SharedCgnat:
            opened.state = MappingState::NotEnough;
            opened.note = "the router's outside address " + opened.outsideAddress +
                          " is in the provider's shared range 100.64.0.0/10 (carrier-grade NAT)";
            return opened;
        case OutsideKind::Private:
            opened.state = MappingState::NotEnough;
            opened.note = "the router's outside address " + opened.outsideAddress +
                          " is a private address, so another router sits in front of it";
            return opened;
        case OutsideKind::Unknown:
        case OutsideKind::Public:
            break;
    }
    // Compares plain text, and only when both addresses are known. An empty master-server answer,
    // or a router that gave no address, leaves the event Opened.
    if (!masterSeen.empty() && !opened.outsideAddress.empty() &&
        masterSeen != opened.outsideAddress) {
        opened.state = MappingState::NotEnough;
        opened.note = "the router's outside address is " + opened.outsideAddress +
                      " but the master server sees this machine as " + masterSeen +
                      ", so another NAT sits in front of the router";
    }
    return opened;
}

std::string describe(const MappingEvent &event) {
    // The failure wordings name the internal port, since that is the one the user must forward by
    // hand.
    const std::string port = portText(event.internalPort);
    switch (event.state) {
        case MappingState::Opened:
            return openedText(event);
        case MappingState::NotEnough:
            return openedText(event) + "; but " + fromRouter(event.note) +
                   ": a mapping here is not enough. Forward UDP " + port +
                   " on that router too, or let a client host";
        case MappingState::NoAnswer:
            return "no answer from the router (NAT-PMP, UPnP IGD): forward UDP " + port +
                   " to this machine's address by hand" +
                   (event.lanAddress.empty() ? std::string() : " (" + event.lanAddress + ")");
        case MappingState::Refused:
            return std::string("refused by the router (") + protocolName(event.protocol) +
                   "): " + fromRouter(event.note) + ". Forward UDP " + port +
                   " to this machine's address by hand";
        case MappingState::Conflict:
            return std::string("refused by the router (") + protocolName(event.protocol) +
                   "): UDP port " + portText(event.externalPort) + " is already forwarded to " +
                   fromRouter(event.note) +
                   ", another machine; left as it is. Host on another port, or " +
                   "remove that forwarding on the router";
    }
    // Reached only for a state value outside the listed enumerators.
    return std::string();
}

std::string mappingLine(const MappingEvent &event) {
    return "Port mapping: " + describe(event);
}

}  // namespace brindle::portmap

/*
 * Implements the rule for frames from peers and the counts behind it. Port lists are parsed and
 * printed through the shared C capture rules. Refusals are tallied by reason, with a small
 * approximate table of refused ports. InjectionRule checks each frame against the allowed ports, a
 * cached sorted list of LAN machine keys and the local console table. refresh fills that list, and
 * isStale tells the caller from the clock when it is due again.
 */
#include "tunnel/injection_rule.h"

#include <algorithm>

#include "tunnel/mac_address.h"

namespace brindle {

std::optional<PortRanges> parsePortRanges(const std::string &text) {
    PortRanges ports = systemLinkPorts();
    // Parsing starts from the default list, so the C parser writes into an initialised value.
    // Texts over the length cap, or holding a NUL byte, are rejected first, because c_str would
    // end at the NUL.
    if (text.size() > BRINDLE_PORTS_TEXT_MAX || text.find('\0') != std::string::npos ||
        !brindle_parse_ports(text.c_str(), &ports))
        return std::nullopt;
    return ports;
}

std::string portRangesText(const PortRanges &ports) {
    std::string text;
    // Also bounded by the array size, so a larger count cannot read past the ranges. A range whose
    // first and last are both 3074 prints as "3074".
    for (unsigned i = 0; i < ports.count && i < BRINDLE_MAX_PORT_RANGES; ++i) {
        if (!text.empty())
            text += ',';
        text += std::to_string(ports.first[i]);
        if (ports.last[i] != ports.first[i])
            text += '-' + std::to_string(ports.last[i]);
    }
    return text;
}

uint64_t InjectRefusals::total() const {
    uint64_t sum = 0;
    for (uint64_t count : byReason)
        sum += count;
    return sum;
}

void InjectRefusals::count(InjectVerdict verdict, const uint8_t *frame, const PortRanges &allowed) {
    // OK and out-of-range verdicts are not counted, which keeps the byReason index inside the
    // array.
    if (verdict == BRINDLE_INJECT_OK || verdict >= BRINDLE_REFUSE_REASONS)
        return;
    ++byReason[verdict];
    if (verdict != BRINDLE_REFUSE_PORT)
        return;
    const uint16_t port = brindle_refused_port(frame, &allowed);
    // One pass finds both the port's own slot and the least-counted slot, so empty slots (count 0)
    // are filled first. Example: with slots counting 9, 4 and 2 and no free slot, a new port takes
    // the 2 slot and counts 3.
    PortCount *least = &ports[0];
    for (PortCount &kept : ports) {
        if (kept.count != 0 && kept.port == port) {
            ++kept.count;
            return;
        }
        if (kept.count < least->count)
            least = &kept;
    }
    least->port = port;
    ++least->count;
}

std::vector<InjectRefusals::PortCount> InjectRefusals::topPorts() const {
    std::vector<PortCount> kept;
    for (const PortCount &entry : ports) {
        if (entry.count != 0)
            kept.push_back(entry);
    }
    std::sort(kept.begin(), kept.end(),
              [](const PortCount &a, const PortCount &b) { return a.count > b.count; });
    return kept;
}

InjectionRule::InjectionRule(const Clock *clock) : clock_(clock) {}

bool InjectionRule::isStale() const {
    // Stale when never refreshed, or when 2 s or more have passed since the last refresh.
    return !lastRefresh_ || clock_->now() - *lastRefresh_ >= kStaleAfter;
}

void InjectionRule::refresh(const std::vector<std::string> &devices) {
    lastRefresh_ = clock_->now();
    // An empty device list clears the machine list and still counts as readable, so only the
    // shape, port and destination checks apply.
    readable_ =
        devices.empty() ? (lanMachines_.clear(), true) : readLanMachines(devices, lanMachines_);
}

InjectVerdict InjectionRule::check(const uint8_t *frame, size_t length,
                                   const ConsoleTable &localConsoles) const {
    // Shape and ports are judged first, and only then are the source (bytes 6 to 11) and the
    // destination (bytes 0 to 5) read.
    const InjectVerdict shape = brindle_inject_shape(frame, length, BRINDLE_ETHERNET_MTU, &ports_);
    if (shape != BRINDLE_INJECT_OK)
        return shape;
    // An unreadable table refuses every frame. Otherwise a source found among the sorted LAN keys
    // is refused.
    if (!readable_ ||
        brindle_mac_listed(lanMachines_.data(), lanMachines_.size(), brindle_mac_key(frame + 6)))
        return BRINDLE_REFUSE_LAN_SOURCE;
    // Broadcast frames pass without a console lookup, while unicast needs its destination in
    // localConsoles.
    if (!brindle_mac_is_broadcast(frame) && !localConsoles.contains(MacAddress::fromBytes(frame)))
        return BRINDLE_REFUSE_UNKNOWN_DESTINATION;
    return BRINDLE_INJECT_OK;
}

}  // namespace brindle

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tunnel/capture_rules.h"
#include "tunnel/console_table.h"

namespace brindle {

using PortRanges = brindle_port_ranges;
using InjectVerdict = brindle_inject_verdict;

constexpr size_t kInjectRefusalReasons = BRINDLE_REFUSE_REASONS;

// The system-link port alone, what consoles and emulators use.
inline PortRanges systemLinkPorts() {
    return brindle_default_ports();
}
// "3074" or "3074,1000-1010"; nothing for a text that is no port list.
std::optional<PortRanges> parsePortRanges(const std::string &text);
// The list as parsePortRanges reads it: "3074,1000-1010".
std::string portRangesText(const PortRanges &ports);

// Frames from peers the relay refused to put on the LAN, by reason, and the
// ports most often refused by the port rule, so that a user whose game uses
// another port can see which. Bounded whatever strangers send.
struct InjectRefusals {
    static constexpr size_t kPortsKept = 8;
    struct PortCount {
        uint16_t port = 0;
        uint64_t count = 0;
    };

    std::array<uint64_t, kInjectRefusalReasons> byReason{};
    // The ports refused most often, approximately: a new port takes the slot
    // of the least counted one and starts from its count, so a port sent
    // often is never pushed out by many ports sent rarely.
    std::array<PortCount, kPortsKept> ports{};

    uint64_t total() const;
    void count(InjectVerdict verdict, const uint8_t *frame, const PortRanges &allowed);
    // The kept ports with a count, most refused first.
    std::vector<PortCount> topPorts() const;
};

// The one rule for frames from peers: shaped like a console's system-link
// frame on an allowed port, from no machine of this LAN (a device's own
// address or one in its neighbour table, read at most once a second), and,
// when unicast, to a console seen on this LAN.
class InjectionRule {
public:
    static constexpr std::chrono::seconds kRefreshInterval{1};
    // A frame finds the tables older than this only when the run's
    // once-a-second refresh did not come; it then reads them itself.
    static constexpr std::chrono::seconds kStaleAfter{2 * kRefreshInterval};

    // clock must outlive the rule.
    explicit InjectionRule(const Clock *clock);

    void setPorts(const PortRanges &ports) { ports_ = ports; }
    const PortRanges &ports() const { return ports_; }

    // Whether the LAN machines were never read or not for kStaleAfter.
    bool isStale() const;
    // Reads the own addresses and neighbours of these capture devices (plain
    // kernel names). A table that cannot be read refuses every frame until
    // it can.
    void refresh(const std::vector<std::string> &devices);

    InjectVerdict check(const uint8_t *frame, size_t length,
                        const ConsoleTable &localConsoles) const;

private:
    const Clock *clock_;
    PortRanges ports_ = systemLinkPorts();
    std::optional<TimePoint> lastRefresh_;
    bool readable_ = true;
    std::vector<uint64_t> lanMachines_;
};

// The hardware addresses of these devices and of their neighbours, sorted,
// into keys; false when the kernel's tables could not be read.
bool readLanMachines(const std::vector<std::string> &devices, std::vector<uint64_t> &keys);

}  // namespace brindle

#include "support/attack_frames.h"

#include <cstdio>
#include <fstream>

#include "support/netns.h"
#include "support/test_frames.h"

namespace brindle::test {

const HardwareAddress kAttackRouter{{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}};

bool addRouterNeighbour(const std::string &device, std::string &error) {
    return runChecked({"ip", "neigh", "replace", "192.0.2.1", "lladdr", "02:00:5e:10:00:01", "dev",
                       device, "nud", "permanent"},
                      error);
}

namespace {

FrameSpec console() {
    FrameSpec spec;
    spec.size = 90;
    return spec;
}

std::vector<uint8_t> tcpSyn(const HardwareAddress &source) {
    FrameSpec spec = console();
    spec.source = source;
    spec.protocol = 6;
    spec.ipDestination = 0xC0A8010A;  // a LAN machine's own address
    spec.destination = {0x02, 0x00, 0x00, 0x00, 0x10, 0x0A};
    std::vector<uint8_t> frame = makeFrame(spec);
    frame[14 + 20 + 13] = 0x02;  // SYN
    return frame;
}

std::vector<uint8_t> vlanTagged() {
    std::vector<uint8_t> frame = makeFrame(console());
    const uint8_t tag[] = {0x81, 0x00, 0x00, 0x05};
    frame.insert(frame.begin() + 12, std::begin(tag), std::end(tag));
    return frame;
}

std::vector<uint8_t> withByte(FrameSpec spec, size_t at, uint8_t value) {
    std::vector<uint8_t> frame = makeFrame(spec);
    frame[at] = value;
    return frame;
}

}  // namespace

std::vector<AttackFrame> attackFrames(const HardwareAddress &deviceAddress,
                                      const HardwareAddress &neighbour) {
    std::vector<AttackFrame> attacks;
    const auto add = [&attacks](const char *name, std::vector<uint8_t> frame,
                                brindle_inject_verdict refusal) {
        attacks.push_back(AttackFrame{name, std::move(frame), refusal});
    };
    FrameSpec spec = console();
    spec.destinationPort = 9999;
    add("BroadcastToAPortOutsideTheSet", makeFrame(spec), BRINDLE_REFUSE_PORT);
    spec = console();
    spec.sourcePort = 68;
    spec.destinationPort = 67;
    add("BroadcastToTheDhcpServerPort", makeFrame(spec), BRINDLE_REFUSE_PORT);
    spec = console();
    spec.destinationPort = 137;
    add("BroadcastToTheNetbiosNamePort", makeFrame(spec), BRINDLE_REFUSE_PORT);
    spec = console();
    spec.sourcePort = 9999;
    add("FromAPortOutsideTheSet", makeFrame(spec), BRINDLE_REFUSE_PORT);
    add("TcpSynToALanMachineFromTheRouterAddress", tcpSyn(neighbour), BRINDLE_REFUSE_NOT_UDP);
    spec = console();
    spec.ipDestination = 0xC0A8010A;
    spec.destination = {0x02, 0x00, 0x00, 0x00, 0x10, 0x0A};
    add("UdpToALanAddress", makeFrame(spec), BRINDLE_REFUSE_ADDRESS);
    spec = console();
    spec.destination = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
    spec.ipDestination = 0xE00000FB;
    spec.sourcePort = 5353;
    spec.destinationPort = 5353;
    add("MulticastDnsAnswer", makeFrame(spec), BRINDLE_REFUSE_ADDRESS);
    spec = console();
    spec.source = neighbour;
    add("SourceIsANeighboursAddress", makeFrame(spec), BRINDLE_REFUSE_LAN_SOURCE);
    spec = console();
    spec.source = deviceAddress;
    add("SourceIsTheDevicesOwnAddress", makeFrame(spec), BRINDLE_REFUSE_LAN_SOURCE);
    spec = console();
    spec.source = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    add("MulticastSource", makeFrame(spec), BRINDLE_REFUSE_SOURCE_MAC);
    spec = console();
    spec.source = {0, 0, 0, 0, 0, 0};
    add("AllZeroSource", makeFrame(spec), BRINDLE_REFUSE_SOURCE_MAC);
    spec = console();
    spec.destination = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    add("MulticastDestination", makeFrame(spec), BRINDLE_REFUSE_MULTICAST);
    add("VlanTagged", vlanTagged(), BRINDLE_REFUSE_NOT_IPV4);
    add("Fragment", withByte(console(), 20, 0x20), BRINDLE_REFUSE_FRAGMENT);
    add("IpOptions", withByte(console(), 14, 0x46), BRINDLE_REFUSE_IP_HEADER);
    spec = console();
    spec.etherType = 0x0806;
    add("ArpCarryingTheConsoleAddress", makeFrame(spec), BRINDLE_REFUSE_NOT_IPV4);
    spec = console();
    spec.destination = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x99};
    add("UnicastToAnUnknownAddress", makeFrame(spec), BRINDLE_REFUSE_UNKNOWN_DESTINATION);
    return attacks;
}

std::vector<std::string> attackNames() {
    std::vector<std::string> names;
    for (const AttackFrame &attack : attackFrames({}, {}))
        names.push_back(attack.name);
    return names;
}

HardwareAddress deviceAddressOf(const std::string &device) {
    HardwareAddress address{};
    std::ifstream file("/sys/class/net/" + device + "/address");
    std::string text;
    unsigned bytes[6] = {};
    if (std::getline(file, text) &&
        std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                    &bytes[4], &bytes[5]) == 6) {
        for (size_t i = 0; i < address.size(); ++i)
            address[i] = static_cast<uint8_t>(bytes[i]);
    }
    return address;
}

}  // namespace brindle::test

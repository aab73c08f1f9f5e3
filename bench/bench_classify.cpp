// Cost of telling one received datagram apart, by its bytes alone and with
// the whole per-datagram handling of a host (peer look-up, replies, frame
// relay to no capture interface).

#include <cstdint>
#include <string>
#include <vector>

#include <net/if.h>

#include <benchmark/benchmark.h>

#include "support/test_frames.h"
#include "support/udp_test_socket.h"
#include "tunnel/capture_rules.h"
#include "tunnel/control_codes.h"
#include "tunnel/datagram_kind.h"
#include "tunnel/injection_rule.h"
#include "tunnel/tunnel.h"

namespace {

using brindle::ControlCode;

std::vector<uint8_t> codeBytes(const ControlCode &code) {
    return {code.begin(), code.end()};
}

struct Sample {
    const char *name;
    std::vector<uint8_t> bytes;
};

const std::vector<Sample> &samples() {
    static const std::vector<Sample> all = [] {
        brindle::test::FrameSpec spec;
        spec.size = 300;
        std::vector<uint8_t> nick = codeBytes(brindle::kNickTag);
        nick.insert(nick.end(), {'P', 'l', 'a', 'y', 'e', 'r'});
        return std::vector<Sample>{
            {"frame300", brindle::test::makeFrame(spec)},
            {"hello", codeBytes(brindle::kHelloCode)},
            {"welcome", codeBytes(brindle::kWelcomeCode)},
            {"ping", codeBytes(brindle::kPingCode)},
            {"ackn", codeBytes(brindle::kAcknowledgeCode)},
            {"cool", codeBytes(brindle::kCoolCode)},
            {"MxPg", codeBytes(brindle::kMaxPingCode)},
            {"done", codeBytes(brindle::kDoneCode)},
            {"PING", codeBytes(brindle::kProbeCode)},
            {"unknown", {'z', 'z', 'z', 'z'}},
            {"nick", nick},
            {"runt", {'0'}},
        };
    }();
    return all;
}

void BM_ClassifyDatagram(benchmark::State &state) {
    const Sample &sample = samples()[static_cast<size_t>(state.range(0))];
    state.SetLabel(sample.name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            brindle::classifyDatagram(sample.bytes.data(), sample.bytes.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyDatagram)->DenseRange(0, 11);

// A host with `peers` clients; the datagram comes from the last one, the
// worst case of the linear peer look-up. Codes that would end the peer
// ("done") or the host's state are left out; replies go to loopback sockets
// that are never read, where the kernel drops them once full.
void BM_HostProcessDatagram(benchmark::State &state) {
    const Sample &sample = samples()[static_cast<size_t>(state.range(0))];
    const int peerCount = static_cast<int>(state.range(1));
    state.SetLabel(sample.name);

    brindle::Tunnel host;
    if (host.startHosting(brindle::SocketAddress::wildcard(AF_INET6, 0)) !=
        brindle::TunnelResult::Ok) {
        state.SkipWithError("host did not start");
        return;
    }
    brindle::test::UdpTestSocket sink("127.0.0.2");
    const std::vector<uint8_t> hello = codeBytes(brindle::kHelloCode);
    brindle::SocketAddress source;
    for (int i = 0; i < peerCount; ++i) {
        const std::string text =
            "::ffff:127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        source = brindle::SocketAddress::fromNumeric(text.c_str(), sink.port());
        host.processDatagram(hello.data(), hello.size(), source);
    }
    // Outstanding pings make "ackn" measure and answer "cool", its usual path.
    host.pingPeers();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            host.processDatagram(sample.bytes.data(), sample.bytes.size(), source));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostProcessDatagram)
    ->ArgsProduct({{0 /*frame*/, 1 /*hello*/, 3 /*ping*/, 4 /*ackn*/, 8 /*PING*/, 9 /*unknown*/,
                    10 /*nick*/, 11 /*runt*/},
                   {1, 16}});

// The injection rule as the relay applies it to a peer's frame: its shape,
// the look-up among the LAN's machines (the own addresses and neighbours of
// every device of this machine, as the kernel lists them now) and, for a
// unicast frame, among the local consoles (a full table).
void BM_InjectionRule(benchmark::State &state) {
    const bool unicast = state.range(0) != 0;
    state.SetLabel(unicast ? "unicast" : "broadcast");
    brindle::InjectionRule rule(&brindle::steadyClock());
    std::vector<std::string> devices;
    if (struct if_nameindex *names = if_nameindex()) {
        for (const struct if_nameindex *entry = names; entry->if_index != 0; ++entry)
            devices.emplace_back(entry->if_name);
        if_freenameindex(names);
    }
    rule.refresh(devices);
    brindle::ConsoleTable consoles;
    for (uint8_t i = 0; i < brindle::kConsoleLimit; ++i)
        consoles.add(brindle::MacAddress{{0x00, 0x50, 0xF2, 0x00, 0x01, i}});
    brindle::test::FrameSpec spec;
    spec.size = 300;
    if (unicast)
        spec.destination = {0x00, 0x50, 0xF2, 0x00, 0x01, 0x3F};
    const std::vector<uint8_t> frame = brindle::test::makeFrame(spec);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rule.check(frame.data(), frame.size(), consoles));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectionRule)->Arg(0)->Arg(1);

// The capture helper's check, with a neighbour table of `neighbours`
// addresses (the kernel's default limit per family is 1024) and a full
// console table.
void BM_HelperInjectCheck(benchmark::State &state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<uint64_t> lan(count);
    for (size_t i = 0; i < count; ++i)
        lan[i] = 0x020000000000ull + i * 7;
    std::vector<uint64_t> consoles;
    for (uint64_t i = 0; i < brindle::kConsoleLimit; ++i)
        consoles.push_back(0x0050F2000100ull + i);
    brindle::test::FrameSpec spec;
    spec.size = 300;
    spec.destination = {0x00, 0x50, 0xF2, 0x00, 0x01, 0x3F};
    const std::vector<uint8_t> frame = brindle::test::makeFrame(spec);
    const brindle_port_ranges ports = brindle_default_ports();
    for (auto _ : state) {
        benchmark::DoNotOptimize(brindle_inject_check(frame.data(), frame.size(), 1500, &ports,
                                                      lan.data(), lan.size(), consoles.data(),
                                                      consoles.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HelperInjectCheck)->Arg(16)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();

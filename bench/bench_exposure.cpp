// What one datagram costs a host as its tables fill: a frame from a peer
// (known console, and a new source beyond the console bound), an "ackn", a
// "PING" and a forged hello while the unproven pool is full, with 1, 100 and
// 10,000 proven peers whose console lists are all full. Each case calls
// Tunnel::processDatagram, as receive does once per datagram, without the
// socket read in front of it. The cost should not grow with the peer count.

#include <cstdint>
#include <memory>
#include <vector>

#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include "support/test_frames.h"
#include "tunnel/admission_pool.h"
#include "tunnel/console_table.h"
#include "tunnel/control_codes.h"
#include "tunnel/tunnel.h"

namespace {

using brindle::kAcknowledgeCode;
using brindle::kConsoleLimit;
using brindle::kHelloCode;
using brindle::kProbeCode;
using brindle::kUnprovenPeerLimit;
using brindle::SocketAddress;
using brindle::Tunnel;

// 10.0.0.0 and up: proven peers; 172.16.0.0 and up: forged newcomers. Only
// documentation-free private space, so a stray send goes nowhere real; the
// replies leave through the socket like any others.
SocketAddress addressNumber(uint32_t base, uint32_t n) {
    in_addr ip{};
    ip.s_addr = htonl(base + n);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, text, sizeof text);
    return SocketAddress::fromNumeric(text, 4000).mappedToIpv6();
}

constexpr uint32_t kPeerBase = (10u << 24);
constexpr uint32_t kForgedBase = (172u << 24) | (16u << 16);

std::vector<uint8_t> frameFrom(uint32_t console) {
    brindle::test::FrameSpec spec;
    spec.source = {0x00,
                   0x50,
                   0xF2,
                   static_cast<uint8_t>(console >> 16),
                   static_cast<uint8_t>(console >> 8),
                   static_cast<uint8_t>(console)};
    return brindle::test::makeFrame(spec);
}

// A host with peers proven peers, each with a full console list.
std::unique_ptr<Tunnel> hostWith(int64_t peers) {
    auto host = std::make_unique<Tunnel>();
    if (host->startHosting(SocketAddress::wildcard(AF_INET6, 0)) != brindle::TunnelResult::Ok)
        return nullptr;
    for (uint32_t n = 0; n < static_cast<uint32_t>(peers); ++n) {
        const SocketAddress peer = addressNumber(kPeerBase, n);
        host->processDatagram(kHelloCode.data(), kHelloCode.size(), peer);
        host->processDatagram(kAcknowledgeCode.data(), kAcknowledgeCode.size(), peer);
        for (uint32_t c = 0; c < kConsoleLimit; ++c) {
            const std::vector<uint8_t> frame = frameFrom((n << 8) | c);
            host->processDatagram(frame.data(), frame.size(), peer);
        }
    }
    return host;
}

// The peer in the middle of the table sends.
SocketAddress middlePeer(int64_t peers) {
    return addressNumber(kPeerBase, static_cast<uint32_t>(peers / 2));
}

void BM_FrameFromKnownConsole(benchmark::State &state) {
    const std::unique_ptr<Tunnel> host = hostWith(state.range(0));
    const SocketAddress peer = middlePeer(state.range(0));
    const std::vector<uint8_t> frame = frameFrom(static_cast<uint32_t>(state.range(0) / 2) << 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(host->processDatagram(frame.data(), frame.size(), peer));
    state.SetItemsProcessed(state.iterations());
}

void BM_FrameFromNewSourceBeyondBound(benchmark::State &state) {
    const std::unique_ptr<Tunnel> host = hostWith(state.range(0));
    const SocketAddress peer = middlePeer(state.range(0));
    uint32_t console = 0xF00000;
    std::vector<uint8_t> frame = frameFrom(console);
    for (auto _ : state) {
        ++console;
        frame[9] = static_cast<uint8_t>(console >> 16);
        frame[10] = static_cast<uint8_t>(console >> 8);
        frame[11] = static_cast<uint8_t>(console);
        benchmark::DoNotOptimize(host->processDatagram(frame.data(), frame.size(), peer));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AcknowledgeFromPeer(benchmark::State &state) {
    const std::unique_ptr<Tunnel> host = hostWith(state.range(0));
    const SocketAddress peer = middlePeer(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            host->processDatagram(kAcknowledgeCode.data(), kAcknowledgeCode.size(), peer));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProbeFromStranger(benchmark::State &state) {
    const std::unique_ptr<Tunnel> host = hostWith(state.range(0));
    uint32_t n = 0;
    for (auto _ : state) {
        const SocketAddress stranger = addressNumber(kForgedBase, ++n % 65536);
        benchmark::DoNotOptimize(
            host->processDatagram(kProbeCode.data(), kProbeCode.size(), stranger));
    }
    state.SetItemsProcessed(state.iterations());
}

// Every hello comes from a new address, as a flood of forged ones does; the
// pool is full from the start, so each one costs an admission and its share
// of an eviction batch.
void BM_ForgedHelloIntoAFullPool(benchmark::State &state) {
    const std::unique_ptr<Tunnel> host = hostWith(state.range(0));
    uint32_t n = 0;
    for (; n < kUnprovenPeerLimit; ++n) {
        const SocketAddress forged = addressNumber(kForgedBase, n);
        host->processDatagram(kHelloCode.data(), kHelloCode.size(), forged);
    }
    for (auto _ : state) {
        const SocketAddress forged = addressNumber(kForgedBase, ++n % (1u << 20));
        benchmark::DoNotOptimize(
            host->processDatagram(kHelloCode.data(), kHelloCode.size(), forged));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FrameFromKnownConsole)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_FrameFromNewSourceBeyondBound)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_AcknowledgeFromPeer)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_ProbeFromStranger)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_ForgedHelloIntoAFullPool)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();

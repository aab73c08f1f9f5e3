// Heap held by a delay queue under load and by each peer of a host. The
// global allocation functions are replaced here to count live bytes as the
// allocator really reserves them.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "support/fake_clock.h"
#include "support/udp_test_socket.h"
#include "tunnel/control_codes.h"
#include "tunnel/peer.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_socket.h"

namespace {

std::atomic<int64_t> liveBytes{0};

void *countedAllocate(size_t size) {
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    liveBytes += static_cast<int64_t>(malloc_usable_size(block));
    return block;
}

void countedRelease(void *block) {
    if (block == nullptr)
        return;
    liveBytes -= static_cast<int64_t>(malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void *operator new(size_t size) {
    return countedAllocate(size);
}
void *operator new[](size_t size) {
    return countedAllocate(size);
}
void operator delete(void *block) noexcept {
    countedRelease(block);
}
void operator delete[](void *block) noexcept {
    countedRelease(block);
}
void operator delete(void *block, size_t) noexcept {
    countedRelease(block);
}
void operator delete[](void *block, size_t) noexcept {
    countedRelease(block);
}

namespace {

using namespace std::chrono_literals;

// 100 ms of 2,000 frames a second of 300 bytes: 200 entries, 60,000 bytes.
void BM_DelayQueueMemory(benchmark::State &state) {
    const size_t frameSize = static_cast<size_t>(state.range(0));
    const size_t entries = static_cast<size_t>(state.range(1));
    brindle::test::FakeClock clock;
    brindle::UdpSocket sender = brindle::UdpSocket::create(AF_INET);
    const std::vector<uint8_t> frame(frameSize, 0xA5);
    int64_t held = 0;
    for (auto _ : state) {
        brindle::Peer peer(brindle::SocketAddress::fromNumeric("127.0.0.2", 9), &clock);
        const int64_t before = liveBytes.load();
        for (size_t i = 0; i < entries; ++i) {
            peer.sendOrQueue(frame.data(), frame.size(), sender, 100);
            clock.advance(500us);
        }
        held = liveBytes.load() - before;
        benchmark::DoNotOptimize(peer);
    }
    const double queued = static_cast<double>(frameSize * entries);
    state.counters["bytes_queued"] = queued;
    state.counters["bytes_held"] = static_cast<double>(held);
    state.counters["held_per_queued"] = static_cast<double>(held) / queued;  // target: at most 2
}
BENCHMARK(BM_DelayQueueMemory)->Args({300, 200})->Args({60, 200})->Args({1500, 200});

// A host gains `peers` clients by their hellos; heap and time per peer. The
// host has no peer limit, so this is what an unbounded crowd costs.
void BM_PeerMemory(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<uint8_t> hello(brindle::kHelloCode.begin(), brindle::kHelloCode.end());
    brindle::test::UdpTestSocket sink("127.0.0.2");
    std::vector<brindle::SocketAddress> sources;
    for (int i = 0; i < count; ++i) {
        const std::string text =
            "::ffff:127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        sources.push_back(brindle::SocketAddress::fromNumeric(text.c_str(), sink.port()));
    }
    int64_t held = 0;
    for (auto _ : state) {
        brindle::Tunnel host;
        if (host.startHosting(brindle::SocketAddress::wildcard(AF_INET6, 0)) !=
            brindle::TunnelResult::Ok) {
            state.SkipWithError("host did not start");
            return;
        }
        const int64_t before = liveBytes.load();
        for (const brindle::SocketAddress &source : sources)
            host.processDatagram(hello.data(), hello.size(), source);
        held = liveBytes.load() - before;
        benchmark::DoNotOptimize(host.peers().size());
    }
    state.counters["peer_record_bytes"] = static_cast<double>(sizeof(brindle::Peer));
    state.counters["heap_per_peer"] = static_cast<double>(held) / count;
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PeerMemory)->Arg(16)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

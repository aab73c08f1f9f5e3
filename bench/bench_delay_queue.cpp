// Cost of holding back one datagram for ping balancing and sending it when
// due, on a real loopback socket.

#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/fake_clock.h"
#include "support/udp_test_socket.h"
#include "tunnel/peer.h"
#include "tunnel/udp_socket.h"

namespace {

using namespace std::chrono_literals;

// Queues `batch` 300-byte datagrams at 0.5 ms apart with a 100 ms delay, then
// releases them all: per item, one sendOrQueue and its share of releaseDue.
void BM_SendOrQueueAndRelease(benchmark::State &state) {
    const size_t batch = static_cast<size_t>(state.range(0));
    brindle::test::FakeClock clock;
    brindle::test::UdpTestSocket sink("127.0.0.2");
    brindle::UdpSocket sender = brindle::UdpSocket::create(AF_INET);
    brindle::Peer peer(brindle::SocketAddress::fromNumeric("127.0.0.2", sink.port()), &clock);
    const std::vector<uint8_t> frame(300, 0xA5);
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) {
            peer.sendOrQueue(frame.data(), frame.size(), sender, 100);
            clock.advance(500us);
        }
        clock.advance(101ms);
        peer.releaseDue(sender);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}
BENCHMARK(BM_SendOrQueueAndRelease)->Arg(1)->Arg(200)->Arg(2000);

// The queue alone, without the send: push and take the front.
void BM_DelayQueuePushPop(benchmark::State &state) {
    brindle::DelayQueue queue;
    const std::vector<uint8_t> frame(300, 0xA5);
    for (int i = 0; i < 200; ++i)
        queue.push(brindle::DelayedDatagram{frame, {}});
    for (auto _ : state) {
        queue.push(brindle::DelayedDatagram{frame, {}});
        queue.popFront();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DelayQueuePushPop);

}  // namespace

BENCHMARK_MAIN();

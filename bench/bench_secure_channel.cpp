// What a secured session adds to each frame: sealing it on one side and
// opening it on the other, for the frame sizes a console sends.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "tunnel/secure_channel.h"

namespace {

using brindle::secure::SecureChannel;
using brindle::secure::SessionKeys;

void SealAndOpenFrame(benchmark::State &state) {
    SessionKeys host;
    host.send.fill(0x11);
    host.receive.fill(0x22);
    SessionKeys client;
    client.send = host.receive;
    client.receive = host.send;
    SecureChannel sender(host);
    SecureChannel receiver(client);
    const std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<uint8_t> opened(frame.size());
    for (auto _ : state) {
        const auto sealed = sender.seal(frame.data(), frame.size());
        const auto size = receiver.open(sealed->data, sealed->size, opened.data());
        benchmark::DoNotOptimize(size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SealAndOpenFrame)->Arg(60)->Arg(300)->Arg(1514);

}  // namespace

BENCHMARK_MAIN();

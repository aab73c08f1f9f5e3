// CPU that the window's consoles-seen watch costs between runs: every
// Ethernet device read through the capture helper, no console on any of
// them. Four veth pairs of the benchmark's own stand for the machine's cards;
// "other_traffic" puts 1000 ordinary IPv4 frames a second on one of them,
// which the helper's kernel filter turns away. CPU is this process's main
// thread (the watch) plus the helper processes, as a share of one core, over
// ten seconds (BRINDLE_IDLE_SECONDS for other lengths).
//
// Run as root: bench_console_watch [--benchmark_filter=...]

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include "app/console_watch.h"
#include "bench/support/idle_cpu.h"
#include "support/netns.h"
#include "support/raw_link.h"
#include "support/test_frames.h"

namespace {

using brindle::bench::idleDuration;
using brindle::bench::threadCpuSeconds;

using Clock = std::chrono::steady_clock;
constexpr int kPairs = 4;

// User and system time of this process's children (the capture helpers),
// read while they run.
double childrenCpuSeconds(int *count = nullptr) {
    double total = 0;
    int found = 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric)
            continue;
        std::ifstream file("/proc/" + entry.toStdString() + "/stat");
        std::string line;
        if (!std::getline(file, line))
            continue;
        // Fields after the command's closing parenthesis: state is 3rd.
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent != getpid())
            continue;
        std::string skip;
        for (int field = 5; field < 14; ++field)
            rest >> skip;
        unsigned long user = 0;
        unsigned long system = 0;
        rest >> user >> system;
        total += static_cast<double>(user + system) / static_cast<double>(ticks);
        ++found;
    }
    if (count != nullptr)
        *count = found;
    return total;
}

void runEvents(std::chrono::milliseconds length) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(length.count()), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    loop.exec();
}

void BM_IdleConsoleWatch(benchmark::State &state) {
    const bool otherTraffic = state.range(0) != 0;
    std::vector<std::unique_ptr<brindle::test::VethNamespace>> pairs;
    std::set<std::string> names;
    for (int i = 0; i < kPairs; ++i) {
        std::string error;
        auto pair = brindle::test::VethNamespace::create(error);
        if (!pair) {
            state.SkipWithError(("veth pair: " + error).c_str());
            return;
        }
        names.insert(pair->hostDevice());
        pairs.push_back(std::move(pair));
    }
    ConsoleWatch watch([&](std::vector<brindle::CaptureDevice> &devices) {
        std::vector<brindle::CaptureDevice> all;
        if (!brindle::systemDeviceLister()(all))
            return false;
        devices.clear();
        for (const brindle::CaptureDevice &device : all)
            if (names.count(device.name) != 0)
                devices.push_back(device);
        return true;
    });
    watch.start();
    if (watch.watchedDevices().size() != kPairs) {
        state.SkipWithError("the capture helper did not open every device");
        return;
    }

    std::atomic<bool> stop{false};
    std::thread sender;
    if (otherTraffic) {
        std::string error;
        std::shared_ptr<brindle::test::RawLink> link = brindle::test::RawLink::open(
            pairs[0]->namespaceName(), pairs[0]->namespaceDevice(), error);
        if (!link) {
            state.SkipWithError(("raw link: " + error).c_str());
            return;
        }
        sender = std::thread([link, &stop] {
            brindle::test::FrameSpec ordinary;
            ordinary.ipSource = 0x0A000001;
            ordinary.ipDestination = 0x0A000002;
            const std::vector<uint8_t> frame = brindle::test::makeFrame(ordinary);
            auto next = Clock::now();
            while (!stop.load()) {
                link->send(frame);
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
    }

    const std::chrono::seconds length = idleDuration();
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuBefore = threadCpuSeconds() + childrenCpuSeconds();
        const auto start = Clock::now();
        runEvents(length);
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = threadCpuSeconds() + childrenCpuSeconds() - cpuBefore;
    }
    stop = true;
    if (sender.joinable())
        sender.join();
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["devices"] = static_cast<double>(watch.watchedDevices().size());
    int helpers = 0;
    childrenCpuSeconds(&helpers);
    state.counters["helpers"] = helpers;
}

}  // namespace

BENCHMARK(BM_IdleConsoleWatch)
    ->ArgName("other_traffic")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

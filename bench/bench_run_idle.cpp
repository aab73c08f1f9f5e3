// CPU that the run loop burns while nothing happens: a host with no client,
// and a client connected to a host, each left alone for ten seconds (set
// BRINDLE_IDLE_SECONDS for shorter runs). The run loop is the one the window
// and the headless relay drive, under two front ends: "Window" waits in the
// Qt event loop and processes Qt events every pass as the window does;
// "Headless" waits in a plain poll as brindle-relay does. CPU is the run
// loop thread's own (user + system), reported as a share of one core;
// passes_per_second counts its wake-ups.
//
// Run: bench_run_idle [--benchmark_filter=...]; no root needed.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QString>

#include "app/core/event_loop_wait.h"
#include "app/core/run_loop.h"
#include "app/core/run_settings.h"
#include "app/core/run_view.h"
#include "bench/support/idle_cpu.h"
#include "common/net/socket_address.h"
#include "tunnel/tunnel.h"

namespace {

using brindle::bench::idleDuration;
using brindle::bench::threadCpuSeconds;

using Clock = std::chrono::steady_clock;

// Settings in memory: no file, no master server (a closed loopback port).
class QuietSettings : public brindle::RunSettings {
public:
    QString masterHost() const override { return QStringLiteral("127.0.0.1"); }
    QString masterUdpPort() const override { return QStringLiteral("1"); }
    QString channel() const override { return QString(); }
    QString code() const override { return QString(); }
    QString nickname() const override { return QStringLiteral("bench"); }
    QString lastNic() const override { return QString(); }
    void storeLastNic(const QString &) override {}
    void storeDetectedNic(const QString &) override {}
    unsigned maxPing() const override { return 500; }
    bool balancedPing() const override { return false; }
    bool channelHidden() const override { return true; }
};

// Shows nothing; waits and processes Qt events like the window (on the
// thread that owns the application) or waits like the headless relay, and
// stops the run when told or when time is up.
class IdleView : public brindle::RunView {
public:
    explicit IdleView(bool likeWindow) : likeWindow_(likeWindow) {}

    void attach(brindle::RunLoop &loop) { loop_ = &loop; }
    void stopAt(Clock::time_point end) { end_ = end; }
    void stopNow() { stop_ = true; }
    long passes = 0;
    bool reachedMainLoop = false;

    void showStatus(const brindle::StatusEvent &) override {}
    void showRemoteTotal(brindle::PacketTotal) override { reachedMainLoop = true; }
    void showLocalTotal(brindle::PacketTotal) override {}
    void clearLocalTotal() override {}
    void setAddressText(const QString &) override {}
    void handleTriggerWord() override {}
    void showLists(const brindle::Tunnel &) override {}
    void clearLists() override {}
    void showChannelTaken(const QString &) override {}
    void handleListingFailure() override {}
    void processEvents() override {
        ++passes;
        if (likeWindow_)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (stop_ || Clock::now() >= end_)
            loop_->requestStop();
    }
    brindle::WaitResult waitForWork(const std::vector<int> &descriptors,
                                    std::chrono::nanoseconds maxWait) override {
        if (!likeWindow_)
            return brindle::RunView::waitForWork(descriptors, maxWait);
        windowWait_.wait(descriptors, maxWait);
        return brindle::WaitResult();
    }

private:
    bool likeWindow_;
    brindle::EventLoopWait windowWait_;
    brindle::RunLoop *loop_ = nullptr;
    Clock::time_point end_ = Clock::time_point::max();
    std::atomic<bool> stop_{false};
};

bool noDevices(std::vector<brindle::CaptureDevice> &devices) {
    devices.clear();
    return true;
}

uint16_t freeUdpPort() {
    brindle::Tunnel probe;
    if (probe.startHosting(brindle::SocketAddress::wildcard(AF_INET6, 0)) !=
        brindle::TunnelResult::Ok)
        return 0;
    return probe.localPort();
}

void report(benchmark::State &state, double cpu, double wall, long passes) {
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["passes_per_second"] = static_cast<double>(passes) / wall;
    state.counters["cpu_us_per_pass"] = passes > 0 ? 1e6 * cpu / static_cast<double>(passes) : 0.0;
}

// Argument 1: the window's front end; 0: the headless one.
void BM_IdleHostRun(benchmark::State &state) {
    QuietSettings settings;
    for (auto _ : state) {
        IdleView view(state.range(0) != 0);
        brindle::RunLoop loop(view, settings, brindle::steadyClock(), noDevices);
        view.attach(loop);
        brindle::RunRequest request;
        request.port = QString::number(freeUdpPort());
        const Clock::time_point start = Clock::now();
        const double cpuStart = threadCpuSeconds();
        view.stopAt(start + idleDuration());
        loop.run(request);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (!view.reachedMainLoop)
            state.SkipWithError("the host did not start");
        report(state, threadCpuSeconds() - cpuStart, wall, view.passes);
    }
}

void BM_IdleConnectedClient(benchmark::State &state) {
    QuietSettings settings;
    for (auto _ : state) {
        // The host runs its own loop on a thread of its own; only the
        // client's thread is measured.
        const uint16_t port = freeUdpPort();
        IdleView hostView(false);
        QuietSettings hostSettings;
        brindle::RunLoop host(hostView, hostSettings, brindle::steadyClock(), noDevices);
        hostView.attach(host);
        brindle::RunRequest hostRequest;
        hostRequest.port = QString::number(port);
        std::thread hostThread([&] { host.run(hostRequest); });

        IdleView view(state.range(0) != 0);
        brindle::RunLoop client(view, settings, brindle::steadyClock(), noDevices);
        view.attach(client);
        brindle::RunRequest request;
        request.connect = true;
        request.address = QStringLiteral("127.0.0.1");
        request.port = QString::number(port);
        const Clock::time_point start = Clock::now();
        const double cpuStart = threadCpuSeconds();
        view.stopAt(start + idleDuration());
        client.run(request);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        hostView.stopNow();
        hostThread.join();
        if (!view.reachedMainLoop)
            state.SkipWithError("the client never connected");
        report(state, threadCpuSeconds() - cpuStart, wall, view.passes);
    }
}

// Each run once, for its whole idle time, with both front ends.
void idleRuns(benchmark::internal::Benchmark *runs) {
    runs->ArgName("window")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
    runs->UseRealTime();
}

BENCHMARK(BM_IdleHostRun)->Apply(idleRuns);
BENCHMARK(BM_IdleConnectedClient)->Apply(idleRuns);

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The floor under every process hop on a frame's path: one wake-up pair
// between two processes, measured as a ping-pong. The parent hands over a
// 300-byte message and sleeps in poll; the child, asleep in poll, wakes,
// takes it and answers; the parent wakes and takes the answer. One
// iteration is one round trip: two wake-ups, one in each process.
//
// Two ways to hand over:
//   - socket pair: the message goes over a SOCK_SEQPACKET socket pair, what
//     the relay and its capture helper talk over;
//   - eventfd: only an eventfd write goes across, as a ring in shared
//     memory would still need to wake its reader; no copy, no buffer.
// Two placements: wherever the scheduler puts the processes, or both on the
// CPU the parent started on, where a wake-up needs no interrupt to another
// CPU.
//
// Paced runs leave INTERVAL microseconds between round trips, so that both
// processes fall asleep in between as they do at 1k or 10k frames/s; a
// back-to-back run (interval 0) shows the floor on hot cores.
//
// Counters: latency of the round trip (p50, p99, microseconds of wall time)
// and CPU of both processes per round trip (microseconds, user + system,
// the child's whole time included).
//
// Run: bench_wakeup_floor [--benchmark_filter=...]; no root needed.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

constexpr size_t kMessageBytes = 300;

int64_t nanosecondsOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool waitReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

enum class HandOver { SocketPair, EventFd };
enum class Placement { Anywhere, OneCpu };

// The child's CPU time so far, sent on control before it leaves.
[[noreturn]] void reportAndLeave(int control, int64_t start) {
    const int64_t spent = nanosecondsOf(CLOCK_PROCESS_CPUTIME_ID) - start;
    (void)send(control, &spent, sizeof spent, MSG_NOSIGNAL);
    _exit(0);
}

// The child: echoes every message over the socket pair, as the helper
// answers the relay. An empty message asks for its CPU time.
[[noreturn]] void echoMessages(int fd) {
    uint8_t buffer[kMessageBytes];
    const int64_t start = nanosecondsOf(CLOCK_PROCESS_CPUTIME_ID);
    for (;;) {
        if (!waitReadable(fd))
            _exit(1);
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EAGAIN)
            continue;
        if (got < 0)
            _exit(1);
        if (got == 0)
            reportAndLeave(fd, start);
        if (send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) < 0)
            _exit(1);
    }
}

// The child of the eventfd hand-over: answers each count on toChild with
// one on toParent; the socket pair only carries the end and the CPU time.
[[noreturn]] void echoCounts(int control, int toChild, int toParent) {
    const int64_t start = nanosecondsOf(CLOCK_PROCESS_CPUTIME_ID);
    for (;;) {
        pollfd entries[2] = {{toChild, POLLIN, 0}, {control, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        if (entries[1].revents != 0)
            reportAndLeave(control, start);
        uint64_t count = 0;
        if (read(toChild, &count, sizeof count) == sizeof count) {
            const uint64_t one = 1;
            if (write(toParent, &one, sizeof one) != sizeof one)
                _exit(1);
        }
    }
}

void sleepUntil(int64_t monotonicNs) {
    timespec until{static_cast<time_t>(monotonicNs / 1000000000),
                   static_cast<long>(monotonicNs % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

double percentile(std::vector<int64_t> &samples, double fraction) {
    if (samples.empty())
        return 0;
    const size_t index =
        std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()));
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(index), samples.end());
    return static_cast<double>(samples[index]) / 1000.0;
}

void BM_WakeupPair(benchmark::State &state) {
    const int64_t intervalNs = state.range(0) * 1000;
    const auto handOver = static_cast<HandOver>(state.range(1));
    const auto placement = static_cast<Placement>(state.range(2));
    cpu_set_t before;
    CPU_ZERO(&before);
    if (placement == Placement::OneCpu) {
        // The child inherits the parent's one CPU.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_getaffinity(0, sizeof before, &before) != 0 ||
            sched_setaffinity(0, sizeof one, &one) != 0) {
            state.SkipWithError("sched_setaffinity failed");
            return;
        }
    }
    int pair[2];
    const int toChild = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int toParent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || toChild < 0 ||
        toParent < 0) {
        state.SkipWithError("socketpair or eventfd failed");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        if (handOver == HandOver::EventFd)
            echoCounts(pair[1], toChild, toParent);
        echoMessages(pair[1]);
    }
    close(pair[1]);
    const int fd = pair[0];

    // One round trip by the chosen hand-over; false when the child is gone.
    uint8_t message[kMessageBytes] = {};
    const auto roundTrip = [&]() {
        if (handOver == HandOver::SocketPair)
            return send(fd, message, sizeof message, MSG_NOSIGNAL) >= 0 && waitReadable(fd) &&
                   recv(fd, message, sizeof message, MSG_DONTWAIT) > 0;
        uint64_t count = 1;
        return write(toChild, &count, sizeof count) == sizeof count && waitReadable(toParent) &&
               read(toParent, &count, sizeof count) == sizeof count;
    };

    std::vector<int64_t> latencies;
    latencies.reserve(static_cast<size_t>(state.max_iterations));
    int64_t parentCpu = 0;
    int64_t next = nanosecondsOf(CLOCK_MONOTONIC);
    bool broken = false;
    for (auto _ : state) {
        if (intervalNs > 0) {
            next += intervalNs;
            sleepUntil(next);
        }
        const int64_t cpuBefore = nanosecondsOf(CLOCK_THREAD_CPUTIME_ID);
        const int64_t sent = nanosecondsOf(CLOCK_MONOTONIC);
        if (!roundTrip()) {
            broken = true;
            break;
        }
        latencies.push_back(nanosecondsOf(CLOCK_MONOTONIC) - sent);
        parentCpu += nanosecondsOf(CLOCK_THREAD_CPUTIME_ID) - cpuBefore;
    }
    int64_t childCpu = 0;
    (void)send(fd, message, 0, MSG_NOSIGNAL);
    if (!waitReadable(fd) || recv(fd, &childCpu, sizeof childCpu, 0) != sizeof childCpu)
        broken = true;
    close(fd);
    close(toChild);
    close(toParent);
    (void)waitpid(child, nullptr, 0);
    if (placement == Placement::OneCpu)
        (void)sched_setaffinity(0, sizeof before, &before);
    if (broken) {
        state.SkipWithError("the echoing child went away");
        return;
    }
    const double trips = static_cast<double>(latencies.size());
    state.counters["cpu_us_per_pair"] = static_cast<double>(parentCpu + childCpu) / 1000.0 / trips;
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
}

// Interval between round trips in microseconds (back to back, 10k/s, 1k/s),
// hand-over (0 socket pair, 1 eventfd), placement (0 anywhere, 1 one CPU).
BENCHMARK(BM_WakeupPair)
    ->ArgNames({"interval_us", "eventfd", "one_cpu"})
    ->ArgsProduct({{0, 100, 1000}, {0, 1}, {0, 1}})
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

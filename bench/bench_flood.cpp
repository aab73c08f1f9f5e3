// A brindle-relay host under a flood of forged hellos: 10,000 a second from
// 30,000 distinct 127/8 addresses (raw sockets), while 20 probers each send a
// "PING" five times a second and a new real client joins every second. It
// prints the "PONG" round trip (p50, p99, max), each client's time from its
// hello to the welcome, how many clients are still peers once the flood is
// over and the forged peers have been dropped, and the host's CPU.
//
// Needs root. Run from the build directory:
//   bench/bench_flood [PROGRAM] [SECONDS]
// PROGRAM defaults to tools/brindle-relay/brindle-relay; give another build's
// program to compare. SECONDS of flood default to 10.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/forged_datagram.h"
#include "support/scratch_directory.h"
#include "support/udp_test_socket.h"
#include "tunnel/control_codes.h"

namespace {

using brindle::test::ChildOptions;
using brindle::test::ChildProcess;
using brindle::test::UdpTestSocket;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kFloodPerSecond = 10000;
constexpr uint32_t kForgedSources = 30000;
constexpr int kProbers = 20;
constexpr milliseconds kProbeEvery{200};
constexpr uint16_t kPort = 47000;

std::vector<uint8_t> bytes(const brindle::ControlCode &code) {
    return {code.begin(), code.end()};
}

std::vector<uint8_t> forgedHello(uint32_t source) {
    return brindle::test::forgedDatagram(source, 40000, kPort, bytes(brindle::kHelloCode));
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

}  // namespace

int main(int argc, char **argv) {
    std::string program = argc > 1 ? argv[1] : "tools/brindle-relay/brindle-relay";
    // The host runs in a scratch directory of its own.
    if (char *absolute = realpath(program.c_str(), nullptr)) {
        program = absolute;
        std::free(absolute);
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_flood: needs root for forged source addresses\n");
        return 2;
    }
    brindle::test::ScratchDirectory dir;
    ChildOptions options;
    options.argv = {
        program,       "host", "--bind",   "127.0.0.1", "--port",   std::to_string(kPort),
        "--interface", "none", "--master", "127.0.0.1", "--verbose"};
    options.workingDirectory = dir.path();
    options.outputFile = dir.file("host.out");
    std::string error;
    std::unique_ptr<ChildProcess> host = ChildProcess::start(options, error);
    if (!host || !host->waitForOutput("Remote packets: No activity\n")) {
        std::fprintf(stderr, "bench_flood: host did not start: %s\n", error.c_str());
        return 1;
    }

    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> forged{0};
    std::thread flood([&] {
        const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        constexpr int kPerBatch = 100;
        auto next = Clock::now();
        for (uint32_t n = 0; flooding;) {
            for (int i = 0; i < kPerBatch; ++i, n = (n + 1) % kForgedSources) {
                const std::vector<uint8_t> packet = forgedHello((127u << 24) | (1u << 16) | n);
                if (sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof to) > 0)
                    ++forged;
            }
            next += std::chrono::microseconds(1000000 * kPerBatch / kFloodPerSecond);
            std::this_thread::sleep_until(next);
        }
        close(raw);
    });

    std::mutex lock;
    std::vector<double> roundTrips;
    int unanswered = 0;
    std::vector<std::thread> probers;
    for (int p = 0; p < kProbers; ++p) {
        probers.emplace_back([&, p] {
            UdpTestSocket prober(("127.0.0." + std::to_string(10 + p)).c_str());
            while (flooding) {
                const auto sent = Clock::now();
                prober.sendTo(bytes(brindle::kProbeCode), "127.0.0.1", kPort);
                const auto reply = prober.receive(milliseconds(1000));
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                {
                    const std::lock_guard<std::mutex> guard(lock);
                    if (reply)
                        roundTrips.push_back(ms);
                    else
                        ++unanswered;
                }
                std::this_thread::sleep_until(sent + kProbeEvery);
            }
        });
    }

    // Real clients: hello, wait for the welcome, answer every ping until the
    // end of the run.
    std::vector<std::unique_ptr<UdpTestSocket>> clients;
    std::vector<double> joins;
    std::atomic<bool> answering{true};
    std::vector<std::thread> answerers;
    const double cpuBefore = cpuSeconds(host->pid());
    const auto floodStart = Clock::now();
    std::this_thread::sleep_for(milliseconds(1000));
    for (int c = 0; c + 1 < seconds; ++c) {
        clients.push_back(
            std::make_unique<UdpTestSocket>(("127.0.0." + std::to_string(40 + c)).c_str()));
        UdpTestSocket &client = *clients.back();
        const auto sent = Clock::now();
        client.sendTo(bytes(brindle::kHelloCode), "127.0.0.1", kPort);
        double joined = -1;
        while (Clock::now() - sent < milliseconds(5000)) {
            const auto reply = client.receive(milliseconds(100));
            if (reply && reply->bytes == bytes(brindle::kWelcomeCode)) {
                joined = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                break;
            }
        }
        joins.push_back(joined);
        answerers.emplace_back([&client, &answering] {
            while (answering) {
                const auto datagram = client.receive(milliseconds(100));
                if (datagram && datagram->bytes == bytes(brindle::kPingCode))
                    client.sendTo(bytes(brindle::kAcknowledgeCode), "127.0.0.1", kPort);
            }
        });
        std::this_thread::sleep_until(sent + milliseconds(1000));
    }
    std::this_thread::sleep_until(floodStart + std::chrono::seconds(seconds));
    flooding = false;
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    const double cpu = (cpuSeconds(host->pid()) - cpuBefore) / floodSeconds;
    flood.join();
    for (std::thread &prober : probers)
        prober.join();

    // Forged peers miss their pings and go within about six seconds.
    std::this_thread::sleep_for(milliseconds(7500));
    answering = false;
    for (std::thread &answerer : answerers)
        answerer.join();
    const std::string output = host->output();
    const size_t last = output.rfind("Local consoles: ");
    size_t staying = 0;
    size_t peersAfter = 0;
    if (last != std::string::npos) {
        const std::string block = output.substr(last);
        const size_t at = block.find("\nPeers: ");
        if (at != std::string::npos)
            peersAfter = std::stoul(block.substr(at + 8));
        for (size_t c = 0; c < clients.size(); ++c) {
            if (block.find("\n  127.0.0." + std::to_string(40 + c) + ":") != std::string::npos)
                ++staying;
        }
    }
    host->stop(SIGINT);

    double worstJoin = 0;
    int failedJoins = 0;
    for (double join : joins) {
        if (join < 0)
            ++failedJoins;
        worstJoin = std::max(worstJoin, join);
    }
    std::printf("program: %s\n", program.c_str());
    std::printf("forged hellos: %llu in %.1f s (%.0f/s)\n",
                static_cast<unsigned long long>(forged.load()), floodSeconds,
                static_cast<double>(forged.load()) / floodSeconds);
    std::printf(
        "PING round trip: %zu answered, %d unanswered; p50 %.2f ms, p99 %.2f ms, max "
        "%.2f ms\n",
        roundTrips.size(), unanswered, percentile(roundTrips, 0.50), percentile(roundTrips, 0.99),
        percentile(roundTrips, 1.0));
    std::printf("clients joining: %zu, slowest welcome %.2f ms, %d without a welcome\n",
                joins.size(), worstJoin, failedJoins);
    std::printf("after the flood: %zu peers, %zu of %zu clients still peers\n", peersAfter, staying,
                clients.size());
    std::printf("host CPU during the flood: %.0f %% of one core\n", 100 * cpu);
    return 0;
}

// End-to-end latency and loss of the frame relay on real devices, beside the
// wire it replaces.
//
// Two LANs, each a veth pair whose far end sits in a namespace of its own:
// brindle-linksim sends system-link frames on LAN A and receives them on
// LAN B. "wire" joins the two near ends with a Linux bridge. "relay" runs a
// host Tunnel capturing on LAN A and a client Tunnel injecting on LAN B,
// joined over loopback UDP, each on its own thread with the run loop's
// pacing (15 frames and 15 datagrams per pass; a pass after one that moved
// nothing, and every 50th pass, waits up to 1 ms for the socket or a capture
// handle). "relay-rcvbuf" is the same with 4 MiB socket receive buffers.
//
// Needs root. Run: bench_relay [--benchmark_filter=...]; the linksim binary
// is found beside the build tree or through BRINDLE_LINKSIM. A table of the
// results closes the output; UDP receive-buffer overflows are the kernel's
// counters over the run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/net/socket_address.h"
#include "support/linksim_result.h"
#include "support/netns.h"
#include "tunnel/capture_interface.h"
#include "tunnel/tunnel.h"

namespace {

using brindle::CaptureInterface;
using brindle::SocketAddress;
using brindle::Tunnel;
using brindle::TunnelResult;
using brindle::test::runCommand;
using brindle::test::VethNamespace;

constexpr std::chrono::seconds kTrafficDuration{2};
constexpr std::chrono::seconds kJoinLimit{5};
constexpr std::chrono::milliseconds kIdleWait{1};
constexpr int kFramesPerPass = 15;
constexpr int kDatagramsPerPass = 15;
constexpr int kPassesPerPause = 50;
// 4 << 20 is 4,194,304 bytes. SO_RCVBUFFORCE can go above the system's rmem_max, but it needs
// privilege; the root check in BM_SystemLinkPath covers that.
constexpr int kLargeReceiveBuffer = 4 << 20;

// The values index kModeNames and are the first benchmark argument, so the order of the enum, the
// names and the ArgsProduct list must stay the same.
enum Mode { kWire = 0, kRelay = 1, kRelayLargeBuffer = 2 };
const char *const kModeNames[] = {"wire", "relay", "relay-rcvbuf"};

// One finished run, kept for the closing table; result holds brindle-linksim's parsed key/value
// output.
struct Row {
    int mode;
    int rate;
    int size;
    std::map<std::string, std::string> result;
    long long rcvbufErrors;
};
// BM_SystemLinkPath fills this, and printTable reads it once every benchmark has run.
std::vector<Row> rows;

// BRINDLE_LINKSIM wins. Otherwise the path is taken two directories up from the running binary:
// /x/build/bench/bench_relay gives /x/build/tools/brindle-linksim/brindle-linksim. If readlink
// fails, the result is "/tools/...", which the access check then rejects.
std::string linksimPath() {
    if (const char *path = std::getenv("BRINDLE_LINKSIM")) {
        return path;
    }
    char self[4096] = {};
    // readlink does not terminate the buffer, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string build = length > 0 ? std::string(self, static_cast<size_t>(length)) : "";
    build = build.substr(0, build.rfind('/'));  // bench/
    build = build.substr(0, build.rfind('/'));  // the build tree
    return build + "/tools/brindle-linksim/brindle-linksim";
}

// The kernel's count of UDP datagrams dropped for a full receive buffer,
// IPv4 and IPv6 together.
long long udpReceiveBufferErrors() {
    // /proc/net/snmp comes in pairs of lines, a header line of names followed by a line of values.
    // Only the first pair whose header starts with "Udp:" is read.
    long long total = 0;
    std::ifstream snmp("/proc/net/snmp");
    std::string titles, values;
    while (std::getline(snmp, titles) && std::getline(snmp, values)) {
        if (titles.rfind("Udp:", 0) != 0) {
            continue;
        }
        std::istringstream names(titles), numbers(values);
        std::string name, number;
        // Names and values are matched by position, so the leading "Udp:" tokens on both lines
        // pair up with each other and are skipped.
        while (names >> name && numbers >> number) {
            if (name == "RcvbufErrors") {
                total += std::atoll(number.c_str());
            }
        }
        break;
    }
    std::ifstream snmp6("/proc/net/snmp6");
    std::string name;
    long long value = 0;
    // /proc/net/snmp6 holds one name and value per line.
    while (snmp6 >> name >> value) {
        if (name == "Udp6RcvbufErrors") {
            total += value;
        }
    }
    return total;
}

// A Linux bridge that lives as long as the object. The name carries the pid, so two runs at once
// do not clash. forward_delay 0 and STP off let the ports forward at once.
class Bridge {
public:
    static std::unique_ptr<Bridge> join(const std::string &a, const std::string &b) {
        std::unique_ptr<Bridge> bridge(new Bridge);
        bridge->name_ = "btbr" + std::to_string(getpid());
        if (runCommand({"ip", "link", "add", bridge->name_, "type", "bridge", "forward_delay", "0",
                        "stp_state", "0"}) != 0) {
            return nullptr;
        }
        // This is set as soon as the link exists. A port or "up" failure after it still deletes
        // the bridge when the returned nullptr drops the half-built object.
        bridge->created_ = true;
        for (const std::string &port : {a, b}) {
            if (runCommand({"ip", "link", "set", port, "master", bridge->name_}) != 0) {
                return nullptr;
            }
        }
        if (runCommand({"ip", "link", "set", bridge->name_, "up"}) != 0) {
            return nullptr;
        }
        return bridge;
    }
    ~Bridge() {
        if (created_) {
            runCommand({"ip", "link", "del", name_});
        }
    }

private:
    Bridge() = default;
    std::string name_;
    bool created_ = false;
};

// One Tunnel driven the way the run loop drives it, on its own thread.
class RelayThread {
public:
    explicit RelayThread(Tunnel &tunnel) : tunnel_(tunnel) {
        thread_ = std::thread([this] { run(); });
    }
    // The loop checks stop_ only at the top of a pass, so the join can wait for one pass plus up
    // to kIdleWait of poll.
    ~RelayThread() {
        stop_ = true;
        thread_.join();
    }

private:
    void waitForTraffic() {
        // The poll result is ignored. It serves as a sleep of at most kIdleWait that ends early
        // when the socket or any capture handle is readable.
        std::vector<pollfd> descriptors{{tunnel_.socketDescriptor(), POLLIN, 0}};
        for (const CaptureInterface &capture : tunnel_.interfaces()) {
            descriptors.push_back({capture.selectableFd(), POLLIN, 0});
        }
        poll(descriptors.data(), descriptors.size(), static_cast<int>(kIdleWait.count()));
    }

    void run() {
        int passes = 0;
        bool moved = false;
        auto lastSecond = std::chrono::steady_clock::now();
        while (!stop_ && tunnel_.isActive()) {
            // The loop waits when the previous pass moved nothing; the first pass always waits. It
            // also waits on every 50th pass even while busy: passes counts 1..50, resets to 0 at
            // 50, and that pass waits.
            if (++passes == kPassesPerPause || !moved) {
                passes = passes == kPassesPerPause ? 0 : passes;
                waitForTraffic();
            }
            const int local = tunnel_.captureAndForward(kFramesPerPass, true);
            const int remote = tunnel_.receive(kDatagramsPerPass);
            tunnel_.flushDelayQueues();
            if (std::chrono::steady_clock::now() - lastSecond >= std::chrono::seconds(1)) {
                lastSecond = std::chrono::steady_clock::now();
                tunnel_.pingPeers();
            }
            // This is set after the work, so it decides whether the next pass waits.
            moved = local > 0 || remote > 0;
        }
    }

    Tunnel &tunnel_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool addDevice(Tunnel &tunnel, const std::string &device) {
    CaptureInterface opened(device.c_str());
    return opened.open() && tunnel.addInterface(opened);
}

// The setsockopt result is not checked.
void growReceiveBuffer(const Tunnel &tunnel) {
    const int size = kLargeReceiveBuffer;
    setsockopt(tunnel.socketDescriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

// The relay threads do not exist yet, so this loop is all that drives both tunnels through the
// handshake. It calls receive on both every millisecond until the client is active or kJoinLimit
// passes.
bool joinOverLoopback(Tunnel &host, Tunnel &client) {
    if (client.connectTo(SocketAddress::fromNumeric("127.0.0.1", host.localPort())) !=
        TunnelResult::Ok) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kJoinLimit;
    while (!client.isActive() && std::chrono::steady_clock::now() < deadline) {
        host.receive(0);
        client.receive(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return client.isActive();
}

void BM_SystemLinkPath(benchmark::State &state) {
    // The order matches ArgNames: mode, rate, size.
    const int mode = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const int size = static_cast<int>(state.range(2));
    state.SetLabel(std::string(kModeNames[mode]) + " " + std::to_string(rate) + "/s " +
                   std::to_string(size) + " B");
    if (geteuid() != 0) {
        state.SkipWithError("needs root for namespaces and capture");
        return;
    }
    const std::string linksim = linksimPath();
    if (access(linksim.c_str(), X_OK) != 0) {
        state.SkipWithError(("no brindle-linksim at " + linksim).c_str());
        return;
    }

    // Each iteration builds fresh namespaces, bridge or tunnels, and tears them down again at the
    // end of the iteration.
    for (auto _ : state) {
        std::string error;
        auto lanA = VethNamespace::create(error);
        // LAN B is attempted only when LAN A succeeded, so error holds the message of whichever
        // creation failed.
        auto lanB = lanA ? VethNamespace::create(error) : nullptr;
        if (!lanB) {
            state.SkipWithError(error.c_str());
            return;
        }
        // These are destroyed in reverse order: the relay threads are joined before the Tunnels
        // they use die, and the bridge goes before the veth pairs it holds.
        std::unique_ptr<Bridge> bridge;
        Tunnel host;
        Tunnel client;
        std::unique_ptr<RelayThread> hostLoop;
        std::unique_ptr<RelayThread> clientLoop;
        if (mode == kWire) {
            bridge = Bridge::join(lanA->hostDevice(), lanB->hostDevice());
            if (!bridge) {
                state.SkipWithError("cannot build the bridge");
                return;
            }
        } else {
            if (host.startHosting(SocketAddress::wildcard(AF_INET6, 0)) != TunnelResult::Ok ||
                !addDevice(host, lanA->hostDevice()) || !joinOverLoopback(host, client) ||
                !addDevice(client, lanB->hostDevice())) {
                state.SkipWithError("cannot start the relay");
                return;
            }
            // Buffers are grown after the join and before the threads start, so the measured
            // traffic always meets the large buffers.
            if (mode == kRelayLargeBuffer) {
                growReceiveBuffer(host);
                growReceiveBuffer(client);
            }
            hostLoop = std::make_unique<RelayThread>(host);
            clientLoop = std::make_unique<RelayThread>(client);
        }

        // The kernel counters are system-wide, so any other UDP traffic that overflows during the
        // run is counted too.
        const long long overflowsBefore = udpReceiveBufferErrors();
        // The number of frames to send, for example 50000/s × 2 s = 100000.
        const int count = rate * static_cast<int>(kTrafficDuration.count());
        std::string output;
        runCommand({linksim, "--send", lanA->namespaceDevice(), "--send-netns",
                    lanA->namespaceName(), "--receive", lanB->namespaceDevice(), "--receive-netns",
                    lanB->namespaceName(), "--count", std::to_string(count), "--rate",
                    std::to_string(rate), "--size", std::to_string(size), "--linger-ms", "500"},
                   &output);
        const long long overflows = udpReceiveBufferErrors() - overflowsBefore;
        // The threads are stopped only after brindle-linksim returns, so frames still in flight
        // during its linger are relayed.
        clientLoop.reset();
        hostLoop.reset();

        const auto result = brindle::test::linksimResult(output);
        // An empty map means the output could not be parsed. The output is shown in the error.
        if (result.empty()) {
            state.SkipWithError(("brindle-linksim failed: " + output).c_str());
            return;
        }
        // A missing key yields -1, which the counters then carry as is.
        auto number = [&](const char *key) {
            const auto found = result.find(key);
            return found == result.end() ? -1.0 : std::atof(found->second.c_str());
        };
        state.counters["p50_us"] = number("p50_us");
        state.counters["p99_us"] = number("p99_us");
        state.counters["lost"] = number("lost");
        // For example, 20 lost of 10000/s × 2 s = 20000 sent gives 0.1.
        state.counters["loss_pct"] = 100.0 * number("lost") / count;
        state.counters["rcvbuf_err"] = static_cast<double>(overflows);
        rows.push_back(Row{mode, rate, size, result, overflows});
    }
}

// That is 3 × 3 × 2 = 18 runs, each a single iteration.
BENCHMARK(BM_SystemLinkPath)
    ->ArgNames({"mode", "rate", "size"})
    ->ArgsProduct({{kWire, kRelay, kRelayLargeBuffer}, {1000, 10000, 50000}, {300, 1200}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A missing key prints as "-". value() turns "-" into 0 through atof.
std::string field(const Row &row, const char *key) {
    const auto found = row.result.find(key);
    return found == row.result.end() ? "-" : found->second;
}

double value(const Row &row, const char *key) {
    return std::atof(field(row, key).c_str());
}

void printTable() {
    if (rows.empty()) {
        return;
    }
    std::printf("\n%-13s %7s %6s %10s %10s %10s %8s %11s %11s %10s\n", "path", "rate/s", "bytes",
                "p50 us", "p99 us", "max us", "lost", "added p50", "added p99", "rcvbuf ovf");
    for (const Row &row : rows) {
        // The baseline is the wire row with the same rate and size. If that run was skipped, none
        // exists and the added columns stay "-".
        const auto wire = std::find_if(rows.begin(), rows.end(), [&](const Row &other) {
            return other.mode == kWire && other.rate == row.rate && other.size == row.size;
        });
        std::string addedP50 = "-";
        std::string addedP99 = "-";
        if (row.mode != kWire && wire != rows.end()) {
            char text[32];
            // Added latency is relay minus wire, for example 85.0 - 40.0 = 45.0 microseconds.
            std::snprintf(text, sizeof text, "%.1f", value(row, "p50_us") - value(*wire, "p50_us"));
            addedP50 = text;
            std::snprintf(text, sizeof text, "%.1f", value(row, "p99_us") - value(*wire, "p99_us"));
            addedP99 = text;
        }
        std::printf("%-13s %7d %6d %10s %10s %10s %8s %11s %11s %10lld\n", kModeNames[row.mode],
                    row.rate, row.size, field(row, "p50_us").c_str(), field(row, "p99_us").c_str(),
                    field(row, "max_us").c_str(), field(row, "lost").c_str(), addedP50.c_str(),
                    addedP99.c_str(), row.rcvbufErrors);
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The table is printed after Shutdown, so it follows the benchmark library's own report.
    printTable();
    return 0;
}

// What one brindle-master carries on one core: host announcements, look-ups
// and channel lists answered per second with 10,000 hosted channels, new
// leases per second with each one synced to disk, and the memory a channel
// costs. Then the channel directory against a real server on loopback:
// 1,000 channels listed, looked up and pinged.
//
//   cmake -DBRINDLE_BENCH=ON ... && build/bench/bench_master

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "event_log.h"
#include "lease_database.h"
#include "master/channel_directory.h"
#include "master_server.h"
#include "master_service.h"
#include "tunnel/announcement_text.h"
#include "tunnel/control_codes.h"

namespace {

using namespace brindle::server;

constexpr int kChannels = 10000;

sockaddr_storage ipv4(uint32_t address, uint16_t port) {
    sockaddr_storage storage{};
    auto &in = reinterpret_cast<sockaddr_in &>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(address);
    return storage;
}

// Host i announces from its own address, as real hosts do.
sockaddr_storage hostAddress(int i) {
    return ipv4(0x0A000000u + static_cast<uint32_t>(i), 5000);
}

std::string channelName(int i) {
    return "#bench" + std::to_string(i);
}
std::string codeOf(int i) {
    std::string code = std::to_string(i);
    return std::string(40 - code.size(), 'a') + code;
}
// As a listed host sends it.
std::string hostText(int i, int players) {
    char text[brindle::kAnnouncementBufferSize] = {};
    const size_t length =
        brindle::formatHostAnnouncement(text, sizeof text, channelName(i).c_str(),
                                        codeOf(i).c_str(), false, static_cast<unsigned>(players));
    return std::string(text, length);
}

struct Rig {
    std::FILE *sink = std::fopen("/dev/null", "w");
    EventLog log{sink};
    ServerOptions options;
    std::unique_ptr<MasterService> service;
    Instant now = Instant::now(brindle::steadyClock());

    explicit Rig(int channels) {
        options.maxChannels = 100000;
        service = std::make_unique<MasterService>(options, log);
        for (int i = 0; i < channels; ++i) {
            service->answer("lease-channel " + channelName(i) + " " + codeOf(i), hostAddress(i),
                            now);
            receive(hostText(i, 1 + i % 8), hostAddress(i));
        }
    }
    ~Rig() {
        service.reset();
        std::fclose(sink);
    }
    void receive(const std::string &text, const sockaddr_storage &from) {
        service->receive(reinterpret_cast<const uint8_t *>(text.data()), text.size(), from, now);
    }
};

void BM_HostAnnouncements(benchmark::State &state) {
    Rig rig(kChannels);
    std::vector<std::string> texts;
    for (int i = 0; i < kChannels; ++i)
        texts.push_back(hostText(i, 3));
    int i = 0;
    for (auto _ : state) {
        rig.receive(texts[static_cast<size_t>(i)], hostAddress(i));
        i = (i + 1) % kChannels;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostAnnouncements);

void BM_Lookups(benchmark::State &state) {
    Rig rig(kChannels);
    const sockaddr_storage client = ipv4(0xC0000201u, 40000);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            rig.service->answer("lookup-channel " + channelName(i), client, rig.now));
        i = (i + 1) % kChannels;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookups);

void BM_ChannelList(benchmark::State &state) {
    Rig rig(kChannels);
    const sockaddr_storage client = ipv4(0xC0000201u, 40000);
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.service->answer("list-channels", client, rig.now));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelList);

// Each grant is one transaction synced to the disk under the working
// directory, so this measures that disk as much as the server.
void BM_NewLeasesOnDisk(benchmark::State &state) {
    char pattern[] = "/tmp/bench-master-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(pattern) + "/leases";
    std::string error;
    {
        std::unique_ptr<LeaseDatabase> db = LeaseDatabase::open(path, &error);
        Rig rig(0);
        rig.service->setJournal(db.get());
        int i = 0;
        for (auto _ : state) {
            // A fresh source every 16 leases stays within the per-source caps.
            rig.service->answer("lease-channel " + channelName(i) + " " + codeOf(i),
                                hostAddress(i / 16), rig.now);
            ++i;
        }
        state.SetItemsProcessed(state.iterations());
    }
    for (const char *suffix : {"", "-wal", "-shm"})
        ::unlink((path + suffix).c_str());
    ::rmdir(pattern);
}
BENCHMARK(BM_NewLeasesOnDisk)->Iterations(500);

void BM_MemoryPerChannel(benchmark::State &state) {
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        auto rig = std::make_unique<Rig>(static_cast<int>(state.range(0)));
        const size_t after = mallinfo2().uordblks;
        state.counters["bytes_per_channel"] =
            static_cast<double>(after - before) / static_cast<double>(state.range(0));
    }
}
BENCHMARK(BM_MemoryPerChannel)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the channel directory against a real server on loopback ----

struct ServerThread {
    std::FILE *sink = std::fopen("/dev/null", "w");
    EventLog log{sink};
    char directory[32] = "/tmp/bench-master-XXXXXX";
    std::unique_ptr<MasterServer> server;
    int stop[2] = {-1, -1};
    std::thread thread;

    bool start() {
        if (::mkdtemp(directory) == nullptr || ::pipe(stop) != 0)
            return false;
        ServerOptions options;
        options.bindAddress = "127.0.0.1";
        options.bindAddressGiven = true;
        options.tcpPort = options.udpPort = 0;
        options.stateFile = std::string(directory) + "/leases";
        server = std::make_unique<MasterServer>(options, log);
        if (!server->start())
            return false;
        thread = std::thread([this] { server->run(stop[0]); });
        return true;
    }
    ~ServerThread() {
        if (thread.joinable()) {
            (void)!::write(stop[1], "x", 1);
            thread.join();
        }
        server.reset();
        for (const char *suffix : {"/leases", "/leases-wal", "/leases-shm"})
            ::unlink((std::string(directory) + suffix).c_str());
        ::rmdir(directory);
        ::close(stop[0]);
        ::close(stop[1]);
        std::fclose(sink);
    }
};

int boundUdp(uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_storage local = ipv4(address, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(sockaddr_in)) != 0)
        return -1;
    return fd;
}

bool requestFrom(uint32_t source, uint16_t port, const std::string &line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage local = ipv4(source, 0);
    const sockaddr_storage server = ipv4(0x7F000001u, port);
    bool ok =
        fd >= 0 &&
        ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(sockaddr_in)) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof(sockaddr_in)) == 0 &&
        ::send(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
    char reply[64] = {};
    ok = ok && ::recv(fd, reply, sizeof reply, 0) >= 2 && std::string(reply, 2) == "ok";
    ::close(fd);
    return ok;
}

void BM_DirectoryOfAThousandChannels(benchmark::State &state) {
    constexpr int kListed = 1000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    ServerThread master;
    if (!master.start()) {
        state.SkipWithError("server did not start");
        return;
    }
    // Each host on its own loopback address, each 16 leases from another.
    std::vector<int> hosts;
    for (int i = 0; i < kListed; ++i) {
        const uint32_t address = 0x7F0B0000u + static_cast<uint32_t>(i + 1);
        if (!requestFrom(0x7F0C0000u + static_cast<uint32_t>(i / 16 + 1), master.server->tcpPort(),
                         "lease-channel " + channelName(i) + " " + codeOf(i) + "\r\n")) {
            state.SkipWithError("lease refused");
            return;
        }
        const int fd = boundUdp(address);
        const std::string text = hostText(i, 1 + i % 8);
        const sockaddr_storage to = ipv4(0x7F000001u, master.server->udpPort());
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof(sockaddr_in));
        hosts.push_back(fd);
    }
    std::atomic<bool> answering{true};
    std::thread responder([&] {
        std::vector<pollfd> set;
        for (int fd : hosts)
            set.push_back({fd, POLLIN, 0});
        while (answering) {
            if (::poll(set.data(), set.size(), 50) <= 0)
                continue;
            for (const pollfd &entry : set) {
                if ((entry.revents & POLLIN) == 0)
                    continue;
                uint8_t buffer[16];
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                while (::recvfrom(entry.fd, buffer, sizeof buffer, 0,
                                  reinterpret_cast<sockaddr *>(&from), &length) == 4)
                    ::sendto(entry.fd, brindle::kProbeReplyCode.data(), 4, 0,
                             reinterpret_cast<const sockaddr *>(&from), length);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    size_t rows = 0;
    size_t measured = 0;
    for (auto _ : state) {
        brindle::ChannelDirectory directory;
        directory.start("127.0.0.1", master.server->tcpPort(), brindle::steadyClock().now());
        while (!directory.finished()) {
            std::vector<pollfd> set = directory.pollSet();
            ::poll(set.data(), set.size(), 10);
            directory.handle(set, brindle::steadyClock().now());
        }
        const auto all = directory.rows();
        rows = all.size();
        measured = 0;
        for (const auto &row : all)
            measured += row.ping >= 0;
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["pinged"] = static_cast<double>(measured);
    answering = false;
    responder.join();
    for (int fd : hosts)
        ::close(fd);
}
BENCHMARK(BM_DirectoryOfAThousandChannels)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What a stranger on the Internet can do to an open brindle-relay host, tried
// on the real program over loopback: flood a peer's console list, forge
// hellos from thousands of addresses while a real client joins, send "bnat"
// with a name while the name server swallows every query, and keep a waiting
// client's port busy. Plus a channel the settings file holds but the engine
// refuses, which must not be announced.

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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/child_process.h"
#include "support/forged_datagram.h"
#include "support/netns.h"
#include "support/privilege.h"
#include "support/scratch_directory.h"
#include "support/scripted_server.h"
#include "support/silent_master.h"
#include "support/silent_resolver.h"
#include "support/test_frames.h"
#include "support/udp_test_socket.h"
#include "tunnel/admission_pool.h"
#include "tunnel/console_table.h"
#include "tunnel/control_codes.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;
using support::ScriptedServer;

// The relay program's path comes from the BRINDLE_RELAY_PROGRAM macro, and start() puts it first
// in every child's argv.
constexpr char kProgram[] = BRINDLE_RELAY_PROGRAM;
// Both a host and a connecting client print this line once running. startHost and the hello-flood
// test wait for it before they send anything.
constexpr char kRunning[] = "Remote packets: No activity\n";
// Rows are printed once a second; a few of them is plenty.
constexpr milliseconds kRowsWait{5000};

// Copies a control code into a plain byte vector, so it can be sent and compared directly with a
// received datagram's bytes.
std::vector<uint8_t> codeBytes(const ControlCode &code) {
    return std::vector<uint8_t>(code.begin(), code.end());
}

// Binds a throwaway socket on loopback, reads its port, then releases it when probe goes out of
// scope. Nothing holds the port afterwards, so it is only likely to be free when the relay binds
// it.
uint16_t freeUdpPort() {
    UdpTestSocket probe("127.0.0.1");
    return probe.port();
}

// The verbose row blocks in output, each from "Local consoles:" on.
std::vector<std::string> rowBlocks(const std::string &output) {
    // Text before the first head is dropped, and the last block runs to the end of output. For
    // example, "x Local consoles: 1\nA Local consoles: 2\n" yields "Local consoles: 1\nA " and
    // "Local consoles: 2\n".
    std::vector<std::string> blocks;
    const std::string head = "Local consoles: ";
    for (size_t at = output.find(head); at != std::string::npos;) {
        // Searching from at + 1 skips the head just found, so next is the start of the following
        // block or npos.
        const size_t next = output.find(head, at + 1);
        blocks.push_back(output.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    return blocks;
}

// 8 is the length of "\nPeers: ", so the number is read from just after it. stoul stops at the
// first non-digit, and a block with no Peers line counts as 0.
size_t peerCount(const std::string &block) {
    const size_t at = block.find("\nPeers: ");
    return at == std::string::npos ? 0 : std::stoul(block.substr(at + 8));
}

// Waits until a block printed after offset satisfies accept.
template <typename Accept>
bool waitForBlock(ChildProcess &child, size_t offset, Accept accept, milliseconds cap) {
    // Polls every 50 ms until cap runs out. Each pass re-reads the whole output after offset, so a
    // block completed between passes is seen on the next pass.
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < deadline) {
        // Skipping everything before offset keeps blocks printed before the caller's action from
        // satisfying accept.
        for (const std::string &block : rowBlocks(child.output().substr(offset))) {
            // The last block may still be half written.
            if (block.back() == '\n' && accept(block))
                return true;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

class RelayExposureTest : public ::testing::Test {
protected:
    // Every child writes its output and error files into this scratch directory, so a test cannot
    // run without it.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Each run gets numbered .out and .err files, so several children in one test never share
    // files. The working directory is the scratch directory, where the refused-channel test writes
    // settings.ini.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                        const std::string &netns = {}) {
        const std::string name = "run" + std::to_string(runs_++);
        ChildOptions options;
        options.argv = {kProgram};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.workingDirectory = dir_.path();
        options.networkNamespace = netns;
        options.outputFile = dir_.file(name + ".out");
        options.errorFile = dir_.file(name + ".err");
        std::string error;
        std::unique_ptr<ChildProcess> child = ChildProcess::start(options, error);
        // EXPECT, not ASSERT, because a gtest ASSERT can only return from a void function. Callers
        // check the returned pointer themselves.
        EXPECT_TRUE(child) << error;
        return child;
    }

    // A verbose host on 127.0.0.1 without capture.
    std::unique_ptr<ChildProcess> startHost(uint16_t port, std::vector<std::string> extra = {},
                                            const std::string &netns = {}) {
        std::vector<std::string> args = {
            "host",        "--bind", "127.0.0.1", "--port",    std::to_string(port),
            "--interface", "none",   "--master",  "127.0.0.1", "--verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::unique_ptr<ChildProcess> host = start(args, netns);
        // When the running line never appears, the failure is recorded but the pointer is still
        // returned, so the caller's ASSERT_TRUE(host) alone does not catch a host that failed to
        // start.
        if (host && !host->waitForOutput(kRunning))
            ADD_FAILURE() << "host did not start: " << host->output() << host->errors();
        return host;
    }

    // Outlives every child started in the test, since their files and working directory live here.
    ScratchDirectory dir_;
    // Numbers each start() call, giving run0, run1 and so on.
    int runs_ = 0;
};

// Joins a host from socket: hello, then the welcome; pings are answered.
bool joinAsClient(const UdpTestSocket &socket, uint16_t hostPort) {
    // Reads at most four replies. A ping is acknowledged and consumes one try, any other datagram
    // just consumes one, and an empty receive ends the join as a failure.
    if (!socket.sendTo(codeBytes(kHelloCode), "127.0.0.1", hostPort))
        return false;
    for (int i = 0; i < 4; ++i) {
        const auto reply = socket.receive();
        if (!reply)
            return false;
        if (reply->bytes == codeBytes(kPingCode))
            socket.sendTo(codeBytes(kAcknowledgeCode), "127.0.0.1", hostPort);
        if (reply->bytes == codeBytes(kWelcomeCode))
            return true;
    }
    return false;
}

// Everything the host read before this was handled once the answer comes.
bool fence(const UdpTestSocket &socket, uint16_t hostPort) {
    // Up to eight replies are read. Anything other than the probe answer, such as a ping, is
    // skipped without being answered.
    if (!socket.sendTo(codeBytes(kProbeCode), "127.0.0.1", hostPort))
        return false;
    for (int i = 0; i < 8; ++i) {
        const auto reply = socket.receive();
        if (!reply)
            return false;
        if (reply->bytes == codeBytes(kProbeReplyCode))
            return true;
    }
    return false;
}

TEST_F(RelayExposureTest, ConsoleListFloodIsCutAtTheBoundAndCounted) {
    const uint16_t port = freeUdpPort();
    std::unique_ptr<ChildProcess> host = startHost(port);
    ASSERT_TRUE(host);
    UdpTestSocket client("127.0.0.2");
    ASSERT_TRUE(joinAsClient(client, port));

    // Forty times the bound, so 39 × kConsoleLimit sources must be dropped and counted.
    constexpr uint32_t kSources = 40 * kConsoleLimit;
    for (uint32_t n = 0; n < kSources; ++n) {
        FrameSpec spec;
        // Each frame gets a different source address, with n's low two bytes as the last two
        // octets, so each one appears to the host as a new console.
        spec.source = {
            0x00, 0x50, 0xF2, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        ASSERT_TRUE(client.sendTo(makeFrame(spec), "127.0.0.1", port));
        // Paced a little, so that the host's socket buffer never overflows.
        if (n % 256 == 255) {
            ASSERT_TRUE(fence(client, port));
        }
    }
    // The last partial batch is fenced as well, so every frame has been handled before offset is
    // taken.
    ASSERT_TRUE(fence(client, port));

    // Start of the peer's own row: its address, its port, then the console count in parentheses.
    const std::string row = "127.0.0.2:" + std::to_string(client.port()) + " (";
    // The peer's row: its console count, then its link figures.
    const std::string bound = " (" + std::to_string(kConsoleLimit) + ")  ";
    // The drop counter must equal exactly the number of sources beyond the bound, so each excess
    // source is counted once and none twice.
    const std::string dropped = "console bound " + std::to_string(kSources - kConsoleLimit) + ",";
    const size_t offset = host->output().size();
    EXPECT_TRUE(waitForBlock(
        *host, offset,
        [&](const std::string &block) {
            const size_t at = block.find(row);
            if (at == std::string::npos)
                return false;
            // Only the peer's own line is checked for the bound, while the drop counter may appear
            // anywhere in the block.
            const std::string line = block.substr(at, block.find('\n', at) - at);
            return line.find(bound) != std::string::npos &&
                   block.find(dropped) != std::string::npos;
        },
        kRowsWait))
        << host->output().substr(host->output().size() -
                                 std::min<size_t>(host->output().size(), 600));
    // SIGINT must lead to a clean exit with status 0.
    EXPECT_EQ(host->stop(SIGINT), 0);
}

TEST_F(RelayExposureTest, MaxClientsTurnsAwayHellosBeyondIt) {
    const uint16_t port = freeUdpPort();
    std::unique_ptr<ChildProcess> host = startHost(port, {"--max-clients", "1"});
    ASSERT_TRUE(host);
    UdpTestSocket first("127.0.0.2");
    ASSERT_TRUE(joinAsClient(first, port));
    ASSERT_TRUE(first.sendTo(codeBytes(kAcknowledgeCode), "127.0.0.1", port));
    UdpTestSocket second("127.0.0.3");
    // The hello and the probe go out from one socket, back to back.
    ASSERT_TRUE(second.sendTo(codeBytes(kHelloCode), "127.0.0.1", port));
    ASSERT_TRUE(second.sendTo(codeBytes(kProbeCode), "127.0.0.1", port));
    // The first reply must be the probe answer, because any answer to the hello would have been
    // sent ahead of it and read first.
    const auto reply = second.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, codeBytes(kProbeReplyCode));
    const size_t offset = host->output().size();
    EXPECT_TRUE(waitForBlock(
        *host, offset,
        [](const std::string &block) {
            // Exactly one peer, the first client, and the limit counter shows the turned-away
            // hello.
            return peerCount(block) == 1 && block.find("client limit 1,") != std::string::npos;
        },
        kRowsWait))
        << host->output();
    EXPECT_EQ(host->stop(SIGINT), 0);
}

// Sends forged hellos from many 127/8 addresses at about rate per second
// until stopped.
class HelloFlood {
public:
    // A raw IPPROTO_RAW socket lets each packet carry its own IP header with a chosen source
    // address. Opening one needs root, and when it fails no thread starts and isOpen() is false.
    HelloFlood(uint16_t port, uint32_t sources, int perSecond)
        : descriptor_(socket(AF_INET, SOCK_RAW, IPPROTO_RAW)) {
        if (!descriptor_.isValid())
            return;
        thread_ = std::thread([this, port, sources, perSecond] {
            constexpr int kPerBatch = 50;
            // For example, 1000 per second gives 1,000,000 × 50 / 1000 = 50,000 µs, which is 20
            // batches of 50 each second.
            const auto step = std::chrono::microseconds(1000000 * kPerBatch / perSecond);
            auto next = std::chrono::steady_clock::now();
            for (uint32_t n = 0; !stop_;) {
                // n wraps modulo sources, so the same forged addresses recur and keep sending
                // hellos.
                for (int i = 0; i < kPerBatch; ++i, n = (n + 1) % sources) {
                    // 127.1.0.0 and up: never the host's or the client's.
                    const uint32_t source = (127u << 24) | (1u << 16) | n;
                    const std::vector<uint8_t> packet =
                        test::forgedDatagram(source, 40000, port, codeBytes(kHelloCode));
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    // Only a send that wrote the whole packet is counted in sent_.
                    if (sendto(descriptor_.get(), packet.data(), packet.size(), 0,
                               reinterpret_cast<sockaddr *>(&to),
                               sizeof to) == static_cast<ssize_t>(packet.size()))
                        ++sent_;
                }
                // A fixed schedule: if a batch runs late, next is already past, sleep_until
                // returns at once and the flood catches up.
                next += step;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~HelloFlood() {
        // stop_ is read once per batch, so the thread ends after finishing its current batch and
        // sleep.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool isOpen() const { return descriptor_.isValid(); }
    uint64_t sent() const { return sent_; }

private:
    brindle::UniqueFd descriptor_;
    std::atomic<bool> stop_{false};
    // Atomic because the test reads it while the flood thread increments it.
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

TEST_F(RelayExposureTest, RealClientJoinsAndStaysDuringAForgedHelloFlood) {
    BRINDLE_REQUIRE_ROOT();
    const uint16_t port = freeUdpPort();
    std::unique_ptr<ChildProcess> host = startHost(port);
    ASSERT_TRUE(host);
    // Three times as many forged addresses as the host will hold as unproven peers.
    constexpr uint32_t kForgedSources = 3 * kUnprovenPeerLimit;
    std::unique_ptr<ChildProcess> client;
    {
        HelloFlood flood(port, kForgedSources, 1000);
        ASSERT_TRUE(flood.isOpen());
        // Half a second of flood first, so the real client arrives while forged hellos are already
        // pouring in.
        std::this_thread::sleep_for(milliseconds(500));
        client = start({"connect", "127.0.0.1", "--port", std::to_string(port), "--interface",
                        "none", "--master", "127.0.0.1", "--nick", "realclient"});
        ASSERT_TRUE(client);
        EXPECT_TRUE(client->waitForOutput(kRunning)) << client->output();
        // Long enough for the client's first nickname.
        std::this_thread::sleep_for(milliseconds(6000));
        // Shows the flood actually exceeded the limit while the client was joining.
        EXPECT_GT(flood.sent(), 2 * kUnprovenPeerLimit);
    }
    // The forged peers go once their pings have gone unanswered; the client
    // stays.
    const size_t offset = host->output().size();
    EXPECT_TRUE(waitForBlock(
        *host, offset,
        [](const std::string &block) {
            return peerCount(block) == 1 && block.find("\n  ~realclient (") != std::string::npos;
        },
        milliseconds(10000)))
        << host->output().substr(host->output().size() -
                                 std::min<size_t>(host->output().size(), 600));
    // Across every block the host ever printed, peers never exceeded the unproven limit plus the
    // real client.
    size_t most = 0;
    for (const std::string &block : rowBlocks(host->output()))
        most = std::max(most, peerCount(block));
    EXPECT_LE(most, kUnprovenPeerLimit + 1);
    EXPECT_NE(host->output().find("unproven evicted "), std::string::npos);
    EXPECT_EQ(client->output().find("Disconnected."), std::string::npos);
    EXPECT_EQ(client->stop(SIGINT), 0);
    EXPECT_EQ(host->stop(SIGINT), 0);
}

TEST_F(RelayExposureTest, BnatWithANameNeverAsksTheNameServer) {
    BRINDLE_REQUIRE_ROOT();
    // Inside this namespace, name queries go to a resolver that never answers, and drain() returns
    // whatever queries it received.
    SilentResolverNamespace netns;
    ASSERT_TRUE(netns.ready());
    std::unique_ptr<UdpTestSocket> master;
    std::unique_ptr<UdpTestSocket> prober;
    std::unique_ptr<UdpTestSocket> joiner;
    // A NAT opening never goes to a loopback address: the joiner has an
    // address of the namespace's own.
    std::string error;
    ASSERT_TRUE(
        runChecked({"ip", "-n", netns.name(), "addr", "add", "10.77.1.4/32", "dev", "lo"}, error))
        << error;
    // The sockets are created inside the namespace so they bind to its addresses, where the host
    // also runs.
    ASSERT_TRUE(runInNamespace(netns.name(), [&] {
        master = std::make_unique<UdpTestSocket>("127.0.0.1");
        prober = std::make_unique<UdpTestSocket>("127.0.0.3");
        joiner = std::make_unique<UdpTestSocket>("10.77.1.4");
    }));
    // A fixed port works here: freeUdpPort would probe the test's own namespace, not this one.
    const uint16_t port = 5000;
    std::unique_ptr<ChildProcess> host =
        startHost(port, {"--master-udp", std::to_string(master->port())}, netns.name());
    ASSERT_TRUE(host);

    ASSERT_TRUE(master->sendTo(std::string("bnatjoiner.brindle.invalid 4000"), "127.0.0.1", port));
    // Timing starts at the bnat send. A host blocked on resolving the name would answer the fence
    // late.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(fence(*prober, port));
    const auto answered = std::chrono::steady_clock::now() - sent;
    // An empty drain means the host sent no query for the name at all.
    EXPECT_TRUE(netns.resolver().drain(milliseconds(100)).empty());
    EXPECT_LT(answered, milliseconds(1000));

    // A numeric address is still opened at once.
    ASSERT_TRUE(
        master->sendTo("bnat10.77.1.4 " + std::to_string(joiner->port()), "127.0.0.1", port));
    const auto opening = joiner->receive();
    ASSERT_TRUE(opening);
    // The opening the host sends to the joiner is the single byte '0'.
    EXPECT_EQ(opening->bytes, std::vector<uint8_t>{'0'});
    EXPECT_EQ(host->stop(SIGINT), 0);
}

// One waiting situation per case. name also becomes the instantiated test's name suffix.
struct StopCase {
    const char *name;
    bool unansweredName;  // the master server by a name nobody answers
    bool hosting;         // a host's channel check, else a connect's look-up
};

class RelayStopWhileWaiting : public RelayExposureTest,
                              public ::testing::WithParamInterface<StopCase> {};

// A relay waiting for the master server or the name server still ends on
// SIGTERM at once, with "Cancelled!".
TEST_P(RelayStopWhileWaiting, EndsWithinASecondOfSigterm) {
    const StopCase &c = GetParam();
    std::unique_ptr<SilentResolverNamespace> netns;
    if (c.unansweredName) {
        BRINDLE_REQUIRE_ROOT();
        netns = std::make_unique<SilentResolverNamespace>();
        ASSERT_TRUE(netns->ready()) << netns->error();
    }
    SilentMaster master;
    ASSERT_NE(master.port(), 0);
    // With an unanswered name, resolving the master blocks on the silent resolver. Otherwise the
    // relay reaches the silent master on loopback and waits there.
    const std::string masterHost = c.unansweredName ? kUnansweredName : "127.0.0.1";
    const std::string masterPort = std::to_string(master.port());
    std::vector<std::string> args;
    if (c.hosting)
        args = {"host",      "--bind", "127.0.0.1", "--port", std::to_string(freeUdpPort()),
                "--channel", "#lan"};
    else
        args = {"connect", "#lan"};
    // The TCP and UDP master ports both point at the same silent master.
    const std::vector<std::string> common = {"--interface",  "none",         "--master",
                                             masterHost,     "--master-tcp", masterPort,
                                             "--master-udp", masterPort};
    args.insert(args.end(), common.begin(), common.end());
    std::unique_ptr<ChildProcess> relay = start(args, netns ? netns->name() : std::string());
    ASSERT_TRUE(relay);
    // The relay must still be running after 1.5 s, so SIGTERM reaches it while it is waiting
    // rather than after it has quit.
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_TRUE(relay->running()) << relay->output() << relay->errors();

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay->sendSignal(SIGTERM));
    // The wait allows 3 s so that a slow exit still yields a status, while the check on took holds
    // the limit at one second.
    const std::optional<int> status = relay->wait(milliseconds(3000));
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value());
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_EQ(*status, 0) << relay->errors();
    EXPECT_NE(relay->output().find("Cancelled!"), std::string::npos) << relay->output();
}

// Covers both commands waiting on each of the two things: the master itself, and the name server
// while resolving the master's name.
INSTANTIATE_TEST_SUITE_P(Waits, RelayStopWhileWaiting,
                         ::testing::Values(StopCase{"ChannelLookUp", false, false},
                                           StopCase{"ChannelCheck", false, true},
                                           StopCase{"MasterNameForLookUp", true, false},
                                           StopCase{"MasterNameForCheck", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RelayExposureTest, ChannelRefusedByTheEngineIsNeverAnnounced) {
    // Given to the host as its master UDP port, so every datagram the host sends there is
    // collected.
    UdpTestSocket announcements("127.0.0.1");
    {
        std::ofstream file(dir_.file("settings.ini"));
        // 17 characters: one more than a channel may have.
        file << "[General]\nchannel=#abcdefghijklmnop\n"
                "code=00000000000000000000000000000000000000aa\n";
    }
    // --master-tcp points the host at this scripted server, which holds one scripted reply.
    ScriptedServer master({{"", "ok\r\n"}}, AF_INET);
    std::unique_ptr<ChildProcess> host =
        start({"host", "--bind", "127.0.0.1", "--port", std::to_string(freeUdpPort()),
               "--interface", "none", "--master", "127.0.0.1", "--master-tcp", master.portText(),
               "--master-udp", std::to_string(announcements.port()), "--duration", "2.5"});
    ASSERT_TRUE(host);
    EXPECT_EQ(host->wait(milliseconds(10000)), 0) << host->errors();
    // rfind("host", 0) equals 0 only when the text starts with "host", so no collected datagram
    // may begin that way.
    for (const UdpTestSocket::Datagram &datagram : announcements.drain(milliseconds(10)))
        EXPECT_NE(std::string(datagram.bytes.begin(), datagram.bytes.end()).rfind("host", 0), 0u);
}

// Sends runts to port from a few sockets of its own, as fast as it can,
// until stopped.
class PortFlood {
public:
    // Two threads, each with its own socket, send 1-byte datagrams to loopback at the given port
    // until stop_ is set.
    explicit PortFlood(uint16_t port) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this, port] {
                const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(port);
                uint8_t runt = '0';
                iovec vector{&runt, 1};
                // All 256 messages share one destination and one iovec, so each sendmmsg call
                // queues 256 identical runts.
                std::vector<mmsghdr> batch(256);
                for (mmsghdr &message : batch) {
                    message.msg_hdr = {};
                    message.msg_hdr.msg_name = &to;
                    message.msg_hdr.msg_namelen = sizeof to;
                    message.msg_hdr.msg_iov = &vector;
                    message.msg_hdr.msg_iovlen = 1;
                }
                // stop_ is checked once per 256-message batch.
                while (!stop_)
                    sendmmsg(descriptor, batch.data(), static_cast<unsigned>(batch.size()), 0);
                close(descriptor);
            });
        }
    }
    // Setting stop_ before joining lets each thread finish its current batch and close its socket.
    ~PortFlood() {
        stop_ = true;
        for (std::thread &thread : threads_)
            thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST_F(RelayExposureTest, StopReachesAClientWaitingUnderAFlood) {
    // Receives the client's hello but never answers it, so the client stays in its waiting state.
    UdpTestSocket silentHost("127.0.0.1");
    std::unique_ptr<ChildProcess> client =
        start({"connect", "127.0.0.1", "--port", std::to_string(silentHost.port()), "--interface",
               "none", "--master", "127.0.0.1"});
    ASSERT_TRUE(client);
    const auto hello = silentHost.receive();
    ASSERT_TRUE(hello);
    std::optional<int> status;
    {
        // The hello's source port is the client's own socket, which the flood then keeps busy.
        PortFlood flood(hello->sourcePort());
        std::this_thread::sleep_for(milliseconds(500));
        // The stop is sent and awaited while the flood is still running, since the flood only ends
        // when this scope closes.
        status = client->stop(SIGINT, milliseconds(3000));
    }
    EXPECT_EQ(status, 0);
    // The exact output shows the runts produced no extra lines before the cancellation.
    EXPECT_EQ(client->output(), "Connecting...\nCancelled!\n");
}

}  // namespace
}  // namespace brindle::test

// Three sites on a test internet with a real master server. Site A hosts the
// channel #e2e; B joins by the channel name (look-up, join announcement,
// "bnat" and the host's NAT opening, hello); C joins by address. Consoles
// simulated on each LAN check the star: A's frames reach B and C, theirs
// reach A, nothing passes from B to C and nothing comes back to where it
// started. Then the ways a session ends: Stop on a client, a client that
// vanishes, and a host that vanishes.

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end_test.h"
#include "support/raw_link.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kChannel[] = "#e2e";
constexpr int kFrames = 100;
constexpr int kFrameRate = 200;
// A console that must not see a run's frames listens this long for them.
constexpr milliseconds kQuietListen{4000};
constexpr milliseconds kReceiverSettle{500};
// The host removes a client that stopped answering at its sixth unanswered
// ping, five to six seconds after the last answer; its rows show it within
// the next second.
constexpr milliseconds kVanishedClientCap{7500};
constexpr milliseconds kVanishedClientAtLeast{3000};
// "done" removes a client at once: the next rows, a second later at most.
constexpr milliseconds kStoppedClientCap{2500};
// Longer than the host's missed-ping limit: a client has no such limit.
constexpr milliseconds kHostGoneHold{8000};

std::string consoleMac(const Site &site) {
    return site.name == "a"   ? "00:50:F2:00:00:0A"
           : site.name == "b" ? "00:50:F2:00:00:0B"
                              : "00:50:F2:00:00:0C";
}

uint32_t runIdOf(const Site &site) {
    return 0xE2E00000u + static_cast<uint32_t>(site.name[0]);
}

// The fields of linksim's RESULT line.
std::map<std::string, std::string> linksimResult(const std::string &output) {
    std::map<std::string, std::string> fields;
    const size_t line = output.rfind("RESULT ");
    if (line == std::string::npos)
        return fields;
    std::istringstream words(output.substr(line, output.find('\n', line) - line));
    for (std::string word; words >> word;) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos)
            fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

// Packet sockets open in the network namespace of a process.
int packetSockets(pid_t pid) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/packet");
    std::string line;
    int count = -1;  // the first line holds the column titles
    while (std::getline(table, line))
        ++count;
    return count;
}

// The last "Remote packets: N" or "Local packets: N" total, or -1.
long lastTotal(const std::string &output, const std::string &label) {
    long value = -1;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        const std::string prefix = label + ": ";
        if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0 &&
            line.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            value = std::stol(line.substr(prefix.size()));
    }
    return value;
}

// Whether the settings file holds a channel ownership code: 40 lower-case
// hexadecimal digits under the key code.
bool holdsChannelCode(const std::string &settings) {
    const size_t key = settings.find("\ncode=");
    if (key == std::string::npos)
        return false;
    const std::string code = settings.substr(key + 6, settings.find('\n', key + 1) - key - 6);
    return code.size() == 40 && code.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Whether a frame read on a site's internet device is the host's one-byte
// NAT opening datagram "0", sent from hostAddress.
bool isNatOpening(const std::vector<uint8_t> &frame, const std::string &hostAddress) {
    in_addr host{};
    if (inet_pton(AF_INET, hostAddress.c_str(), &host) != 1 || frame.size() < 14 + 20 + 8 + 1)
        return false;
    if (frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 17)
        return false;
    const size_t ipHeader = static_cast<size_t>(frame[14] & 0x0F) * 4;
    const size_t udp = 14 + ipHeader;
    if (frame.size() < udp + 9 || std::memcmp(&frame[14 + 12], &host, 4) != 0)
        return false;
    const unsigned udpLength = (frame[udp + 4] << 8) | frame[udp + 5];
    return udpLength == 9 && frame[udp + 8] == '0';
}

// One console's run of frames: broadcast, or unicast to another console.
struct Flow {
    const Site *from;
    const Site *to;  // null: broadcast
    uint32_t runId;
};

class ThreeSitesTest : public EndToEndTest {
protected:
    // Every console receives the runs of all three consoles while each
    // console sends its own; gives each receiver's result by console and run.
    std::map<std::string, std::map<std::string, std::string>> exchangeFrames();
    // Every console listens for every flow while the flows are sent; gives
    // each receiver's result by console name and run id.
    std::map<std::string, std::map<std::string, std::string>> sendFlows(
        const std::vector<Flow> &flows);
};

std::map<std::string, std::map<std::string, std::string>> ThreeSitesTest::sendFlows(
    const std::vector<Flow> &flows) {
    const std::vector<const Site *> sites = {&site("a"), &site("b"), &site("c")};
    std::map<std::string, std::unique_ptr<ChildProcess>> receivers;
    for (const Site *console : sites) {
        for (const Flow &flow : flows) {
            receivers[console->name + std::to_string(flow.runId)] =
                startProgram(console->consoleNamespace,
                             {kLinksimProgram, "--receive", kConsoleDevice, "--run-id",
                              std::to_string(flow.runId), "--timeout-ms",
                              std::to_string(kQuietListen.count()), "--linger-ms", "1500"});
        }
    }
    for (const Site *console : sites) {
        const pid_t any = receivers[console->name + std::to_string(flows[0].runId)]->pid();
        EXPECT_TRUE(waitUntil([&] { return packetSockets(any) >= static_cast<int>(flows.size()); },
                              kStartCap))
            << console->name;
    }
    std::this_thread::sleep_for(kReceiverSettle);
    std::vector<std::unique_ptr<ChildProcess>> senders;
    for (const Flow &flow : flows) {
        std::vector<std::string> command = {kLinksimProgram,
                                            "--send",
                                            kConsoleDevice,
                                            "--run-id",
                                            std::to_string(flow.runId),
                                            "--source-mac",
                                            consoleMac(*flow.from),
                                            "--count",
                                            std::to_string(kFrames),
                                            "--rate",
                                            std::to_string(kFrameRate)};
        if (flow.to != nullptr) {
            command.push_back("--destination-mac");
            command.push_back(consoleMac(*flow.to));
        }
        senders.push_back(startProgram(flow.from->consoleNamespace, command));
    }
    for (std::unique_ptr<ChildProcess> &sender : senders)
        EXPECT_EQ(sender->wait(), 0) << sender->errors();
    std::map<std::string, std::map<std::string, std::string>> results;
    for (auto &[key, receiver] : receivers) {
        EXPECT_EQ(receiver->wait(kQuietListen + kStartCap), 0) << key << receiver->errors();
        results[key] = linksimResult(receiver->output());
    }
    return results;
}

std::map<std::string, std::map<std::string, std::string>> ThreeSitesTest::exchangeFrames() {
    const std::vector<const Site *> sites = {&site("a"), &site("b"), &site("c")};
    std::map<std::string, std::unique_ptr<ChildProcess>> receivers;
    for (const Site *console : sites) {
        for (const Site *sender : sites) {
            receivers[console->name + sender->name] =
                startProgram(console->consoleNamespace,
                             {kLinksimProgram, "--receive", kConsoleDevice, "--run-id",
                              std::to_string(runIdOf(*sender)), "--timeout-ms",
                              std::to_string(kQuietListen.count()), "--linger-ms", "1500"});
        }
    }
    // The senders start once every receiver has its device open.
    for (const Site *console : sites) {
        const pid_t any = receivers[console->name + "a"]->pid();
        EXPECT_TRUE(waitUntil([&] { return packetSockets(any) >= 3; }, kStartCap)) << console->name;
    }
    // A packet socket is listed before its capture ring is ready; a sender
    // starting in that gap loses its first frames to its own console's
    // receiver, which has nothing to do with the relays.
    std::this_thread::sleep_for(kReceiverSettle);
    std::vector<std::unique_ptr<ChildProcess>> senders;
    for (const Site *sender : sites) {
        senders.push_back(startProgram(
            sender->consoleNamespace,
            {kLinksimProgram, "--send", kConsoleDevice, "--run-id",
             std::to_string(runIdOf(*sender)), "--source-mac", consoleMac(*sender), "--count",
             std::to_string(kFrames), "--rate", std::to_string(kFrameRate)}));
    }
    for (std::unique_ptr<ChildProcess> &sender : senders)
        EXPECT_EQ(sender->wait(), 0) << sender->errors();

    std::map<std::string, std::map<std::string, std::string>> results;
    for (auto &[key, receiver] : receivers) {
        EXPECT_EQ(receiver->wait(kQuietListen + kStartCap), 0) << key << receiver->errors();
        results[key] = linksimResult(receiver->output());
    }
    return results;
}

TEST_F(ThreeSitesTest, StarRelaysEveryConsoleAndSessionsEndAsSpecified) {
    const Site &a = site("a");
    const Site &b = site("b");
    const Site &c = site("c");

    // Site A hosts the channel; the master server lists it once announced.
    std::unique_ptr<ChildProcess> host =
        startRelay(a, {"host", "--interface", kLanDevice, "--channel", kChannel});
    ASSERT_TRUE(host);
    ASSERT_TRUE(waitUntil(
        [&] {
            return masterLog().find(std::string("channel ") + kChannel + " hosted at " + a.address +
                                    ":5000 (public)") != std::string::npos;
        },
        kStartCap))
        << masterLog() << host->output() << host->errors();

    // Site B joins by channel: the master server asks A to open its NAT, and
    // A's one-byte "0" reaches B's internet device.
    std::string error;
    std::unique_ptr<RawLink> bInternet = RawLink::open(b.siteNamespace, kSiteDevice, error);
    ASSERT_TRUE(bInternet) << error;
    std::unique_ptr<ChildProcess> clientB =
        startRelay(b, {"connect", kChannel, "--interface", kLanDevice});
    ASSERT_TRUE(clientB);
    bool natOpened = false;
    const auto natDeadline = steady_clock::now() + kStartCap;
    while (!natOpened && steady_clock::now() < natDeadline) {
        const std::optional<std::vector<uint8_t>> frame = bInternet->receive(milliseconds(100));
        natOpened = frame && isNatOpening(*frame, a.address);
    }
    EXPECT_TRUE(natOpened);
    EXPECT_NE(masterLog().find(std::string("join of ") + kChannel + " from " + b.address + ":"),
              std::string::npos)
        << masterLog();
    EXPECT_NE(masterLog().find("asking its host " + a.address + ":5000 to open its NAT"),
              std::string::npos);

    // Site C joins by address.
    std::unique_ptr<ChildProcess> clientC =
        startRelay(c, {"connect", a.address, "--interface", kLanDevice});
    ASSERT_TRUE(clientC);
    for (ChildProcess *relay : {clientB.get(), clientC.get()})
        ASSERT_TRUE(relay->waitForOutput("Remote packets: No activity\n", kStartCap))
            << relay->output();
    ASSERT_TRUE(waitForRows(
        *host, [](const RowsBlock &rows) { return rows.peers.size() == 2; }, kStartCap))
        << host->output();

    // Frames: the star, and nothing twice anywhere.
    auto results = exchangeFrames();
    // Rows printed from now on show every console.
    const size_t hostSeen = host->output().size();
    const size_t clientSeen[] = {clientB->output().size(), clientC->output().size()};
    const std::string sent = std::to_string(kFrames);
    for (const std::string console : {"a", "b", "c"}) {
        for (const std::string run : {"a", "b", "c"}) {
            const bool reaches = console == run || console == "a" || run == "a";
            const auto &result = results[console + run];
            EXPECT_EQ(result.at("received"), reaches ? sent : "0")
                << "console " << console << ", frames of " << run;
            EXPECT_EQ(result.at("duplicated"), "0") << "console " << console << ", run " << run;
        }
    }
    // The relays' own totals agree: each captured its console's frames once,
    // A injected B's and C's, B and C only A's.
    EXPECT_TRUE(waitUntil(
        [&] {
            return lastTotal(host->output(), "Remote packets") == 2 * kFrames &&
                   lastTotal(clientB->output(), "Remote packets") == kFrames &&
                   lastTotal(clientC->output(), "Remote packets") == kFrames;
        },
        kStartCap));
    for (ChildProcess *relay : {host.get(), clientB.get(), clientC.get()})
        EXPECT_EQ(lastTotal(relay->output(), "Local packets"), kFrames) << relay->output();
    EXPECT_EQ(lastTotal(host->output(), "Remote packets"), 2 * kFrames);
    EXPECT_EQ(lastTotal(clientB->output(), "Remote packets"), kFrames);
    EXPECT_EQ(lastTotal(clientC->output(), "Remote packets"), kFrames);

    // The rows: local consoles, peers by nickname with a measured latency,
    // each followed by the consoles behind it.
    const std::optional<RowsBlock> hostRows = waitForRows(
        *host,
        [&](const RowsBlock &rows) {
            return rows.peer("~" + nickname(b)) && rows.peer("~" + nickname(c));
        },
        kNicknameCap, hostSeen);
    ASSERT_TRUE(hostRows) << host->output();
    EXPECT_EQ(hostRows->localConsoles, std::vector<std::string>{consoleMac(a)});
    for (const Site *client : {&b, &c}) {
        const RowsBlock::Peer *peer = hostRows->peer("~" + nickname(*client));
        EXPECT_TRUE(rowLatency(peer->row)) << peer->row;
        EXPECT_EQ(peer->consoles, std::vector<std::string>{consoleMac(*client)});
        EXPECT_NE(peer->row.find(") (1)"), std::string::npos) << peer->row;
    }
    const std::string hostPeer = "@" + nickname(a);
    for (int client = 0; client < 2; ++client) {
        ChildProcess *relay = client == 0 ? clientB.get() : clientC.get();
        const std::optional<RowsBlock> rows = waitForRows(
            *relay, [&](const RowsBlock &each) { return each.peer(hostPeer); }, kNicknameCap,
            clientSeen[client]);
        ASSERT_TRUE(rows) << relay->output();
        ASSERT_EQ(rows->peers.size(), 1u);
        EXPECT_TRUE(rowLatency(rows->peers[0].row)) << rows->peers[0].row;
        EXPECT_EQ(rows->peers[0].consoles, std::vector<std::string>{consoleMac(a)});
    }

    // The host stored what the window's run stores: its device and the code
    // of the channel it leased, and nothing else.
    const std::string hostSettings = readWholeFile(scratch_.file("site-a/settings.ini"));
    EXPECT_NE(hostSettings.find("last_nic=lan\n"), std::string::npos) << hostSettings;
    EXPECT_TRUE(holdsChannelCode(hostSettings)) << hostSettings;
    EXPECT_EQ(hostSettings.find("nickname"), std::string::npos) << hostSettings;
    EXPECT_EQ(hostSettings.find("ms_ip"), std::string::npos) << hostSettings;

    // Stop on B sends "done": the host drops B at once.
    size_t seen = host->output().size();
    EXPECT_EQ(clientB->stop(SIGINT), 0);
    EXPECT_EQ(clientB->output().substr(clientB->output().size() - 14), "Disconnected.\n");
    EXPECT_TRUE(waitForRows(
        *host,
        [&](const RowsBlock &rows) {
            return rows.peers.size() == 1 && rows.peer("~" + nickname(c));
        },
        kStoppedClientCap, seen))
        << host->output().substr(seen);

    // C vanishes without a word: the host drops it after its missed pings.
    seen = host->output().size();
    const auto vanishedAt = steady_clock::now();
    EXPECT_EQ(clientC->stop(SIGKILL), -SIGKILL);
    EXPECT_TRUE(waitForRows(
        *host, [](const RowsBlock &rows) { return rows.peers.empty(); }, kVanishedClientCap, seen))
        << host->output().substr(seen);
    EXPECT_GE(steady_clock::now() - vanishedAt, kVanishedClientAtLeast);

    // A host that vanishes leaves its client connected until it is stopped.
    std::unique_ptr<ChildProcess> lastClient =
        startRelay(c, {"connect", a.address, "--interface", "none"});
    ASSERT_TRUE(lastClient);
    ASSERT_TRUE(waitForRows(
        *lastClient, [](const RowsBlock &rows) { return rows.peers.size() == 1; }, kStartCap));
    EXPECT_EQ(host->stop(SIGKILL), -SIGKILL);
    seen = lastClient->output().size();
    std::this_thread::sleep_for(kHostGoneHold);
    EXPECT_TRUE(lastClient->running());
    EXPECT_EQ(lastClient->output().find("Disconnected.", seen), std::string::npos);
    EXPECT_TRUE(lastRows(lastClient->output(), seen)) << "the client stopped printing its rows";
    EXPECT_EQ(lastRows(lastClient->output(), seen)->peers.size(), 1u);
    EXPECT_EQ(lastClient->stop(SIGTERM), 0);
    EXPECT_EQ(lastClient->output().substr(lastClient->output().size() - 14), "Disconnected.\n");
}

// A game as consoles play it: each console's broadcast discovery, then
// unicast between consoles that found each other, on the system-link port.
// Unicast reaches its console and no other: a client's relay sends the host
// console's frames for C to B as well, where C is no console of that LAN.
TEST_F(ThreeSitesTest, GameTrafficPassesBothWaysBroadcastThenUnicast) {
    const Site &a = site("a");
    const Site &b = site("b");
    const Site &c = site("c");
    std::unique_ptr<ChildProcess> host = startRelay(a, {"host", "--interface", kLanDevice});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForOutput("Remote packets: No activity\n", kStartCap))
        << host->output() << host->errors();
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (const Site *client : {&b, &c}) {
        clients.push_back(
            startRelay(*client, {"connect", a.address, "--interface", kLanDevice, "--verbose"}));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(clients.back()->waitForOutput("Remote packets: No activity\n", kStartCap))
            << clients.back()->output();
    }

    const std::vector<Flow> discovery = {
        {&a, nullptr, 0xD1500001}, {&b, nullptr, 0xD1500002}, {&c, nullptr, 0xD1500003}};
    auto found = sendFlows(discovery);
    const std::string sent = std::to_string(kFrames);
    for (const std::string console : {"a", "b", "c"}) {
        EXPECT_EQ(found[console + std::to_string(0xD1500001)].at("received"), sent) << console;
    }
    EXPECT_EQ(found["a" + std::to_string(0xD1500002)].at("received"), sent);
    EXPECT_EQ(found["a" + std::to_string(0xD1500003)].at("received"), sent);

    const std::vector<Flow> play = {
        {&b, &a, 0xD1500012}, {&c, &a, 0xD1500013}, {&a, &b, 0xD1500021}, {&a, &c, 0xD1500031}};
    auto played = sendFlows(play);
    for (const Flow &flow : play) {
        for (const Site *console : {&a, &b, &c}) {
            const bool reaches = console == flow.to || console == flow.from;
            EXPECT_EQ(played[console->name + std::to_string(flow.runId)].at("received"),
                      reaches ? sent : "0")
                << flow.from->name << " to " << flow.to->name << " seen at " << console->name;
        }
    }
    // B's relay refused the host console's frames for C, and counted them.
    EXPECT_TRUE(clients[0]->waitForOutput("unknown console " + sent, kStartCap))
        << clients[0]->output();
}

}  // namespace
}  // namespace brindle::test

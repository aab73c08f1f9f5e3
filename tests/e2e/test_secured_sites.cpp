// Secured sessions between brindle-relay processes on three sites: a host
// with a password relays frames between its LAN and the LANs of two clients
// that know it; joins that must fail end with their status; and a session
// survives either side being killed and started again.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end_test.h"
#include "support/netns.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;

constexpr int kFrames = 100;
constexpr int kFrameRate = 200;
constexpr milliseconds kListen{4000};
constexpr milliseconds kReceiverSettle{500};
// A restarted side is back in its session, or the session ended, within
// this time.
constexpr milliseconds kRestartCap{10000};
// Argon2id once per join, on a busy machine.
constexpr milliseconds kSecuredStartCap{15000};

constexpr char kPassword[] = "correct horse battery staple, twice over";

constexpr char kFloodProgram[] = BRINDLE_HELLO_FLOOD_PROGRAM;
constexpr char kFakeHostProgram[] = BRINDLE_FAKE_OPEN_HOST_PROGRAM;
constexpr char kGuessProgram[] = BRINDLE_WRONG_GUESSES_PROGRAM;
// Failed proofs a source gets before the host falls silent for it.
constexpr int kGuessesBeforeSilence = 5;
// A client gives up on a silent host after about 30 s.
constexpr milliseconds kConnectTimeOutCap{45000};
// Forged hellos a second, and from how many sources.
constexpr int kFloodRate = 2700;
constexpr int kFloodSources = 300;
// How much longer than without a flood a join may take under one.
constexpr milliseconds kFloodDelayCap{5000};
// What the host's resident memory may grow by while flooded: far less than
// any state per hello would take at this rate.
constexpr long kFloodMemoryKiB = 2048;
constexpr char kIpv6Prefix[] = "fd25:0:0:1::";

std::string consoleMac(const Site &site) {
    return std::string("00:50:F2:00:00:0") + static_cast<char>(std::toupper(site.name[0]));
}

uint32_t runIdOf(const Site &site) {
    return 0x5EC00000u + static_cast<uint32_t>(site.name[0]);
}

std::string resultField(const std::string &output, const std::string &name) {
    const size_t line = output.rfind("RESULT ");
    if (line == std::string::npos)
        return "";
    std::istringstream words(output.substr(line, output.find('\n', line) - line));
    for (std::string word; words >> word;) {
        if (word.compare(0, name.size() + 1, name + "=") == 0)
            return word.substr(name.size() + 1);
    }
    return "";
}

// Packet sockets open in the network namespace of a process.
int packetSockets(pid_t pid) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/packet");
    std::string line;
    int count = -1;
    while (std::getline(table, line))
        ++count;
    return count;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// IPv6 addresses on a site's internet device, all in one /64, without
// duplicate detection so they work at once.
bool addIpv6Addresses(const Site &site, int first, int count, ScratchDirectory &scratch) {
    const std::string batch = scratch.file("ipv6-" + site.name);
    {
        std::ofstream out(batch);
        for (int i = 0; i < count; ++i)
            out << "addr add " << kIpv6Prefix << std::hex << (first + i) << std::dec << "/64 dev "
                << kSiteDevice << " nodad\n";
    }
    // IPv6 is off in the test's namespaces; on for this device only.
    bool enabled = false;
    const bool entered = runInNamespace(site.siteNamespace, [&] {
        std::ofstream flag(std::string("/proc/sys/net/ipv6/conf/") + kSiteDevice + "/disable_ipv6");
        flag << "0" << std::flush;
        enabled = static_cast<bool>(flag);
    });
    std::string error = "cannot turn IPv6 on in " + site.siteNamespace;
    const bool added =
        entered && enabled && runChecked({"ip", "-n", site.siteNamespace, "-batch", batch}, error);
    EXPECT_TRUE(added) << error;
    return added;
}

class SecuredSitesTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        passwordFile_ = scratch_.file("password");
        std::ofstream(passwordFile_) << kPassword << "\n";
        wrongFile_ = scratch_.file("wrong");
        std::ofstream(wrongFile_) << "not the password\n";
    }

    std::unique_ptr<ChildProcess> host(const Site &site, bool secured = true) {
        std::vector<std::string> args = {"host", "--interface", kLanDevice};
        if (secured)
            args.insert(args.end(), {"--password-file", passwordFile_});
        return startRelay(site, args);
    }

    std::unique_ptr<ChildProcess> client(const Site &site, const Site &to,
                                         const std::string &passwordFile,
                                         std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"connect", to.address, "--interface", kLanDevice};
        if (!passwordFile.empty())
            args.insert(args.end(), {"--password-file", passwordFile});
        args.insert(args.end(), extra.begin(), extra.end());
        return startRelay(site, args);
    }

    std::string keysFileOf(const Site &site) {
        return scratch_.file("site-" + site.name + "/secured_hosts.keys");
    }

    // What the window leaves behind when asked to remember the key of a
    // join: the host's key, kept for the target the client typed.
    void rememberHostKey(const Site &clientSite, const Site &hostSite) {
        std::string line =
            readWholeFile(scratch_.file("site-" + hostSite.name + "/secured_host.key"));
        ASSERT_FALSE(line.empty());
        line.erase(line.find_last_not_of('\n') + 1);
        std::filesystem::create_directories(scratch_.file("site-" + clientSite.name));
        std::ofstream(keysFileOf(clientSite))
            << line << ' ' << hostSite.address << ':' << kHostPort << '\n';
    }

    // The frames of sender's console that each receiver's console got.
    std::map<std::string, int> framesFrom(const Site &sender,
                                          const std::vector<const Site *> &receivers) {
        std::map<std::string, std::unique_ptr<ChildProcess>> listening;
        for (const Site *receiver : receivers) {
            listening[receiver->name] =
                startProgram(receiver->consoleNamespace,
                             {kLinksimProgram, "--receive", kConsoleDevice, "--run-id",
                              std::to_string(runIdOf(sender)), "--timeout-ms",
                              std::to_string(kListen.count()), "--linger-ms", "1500"});
        }
        for (auto &[name, receiver] : listening)
            EXPECT_TRUE(waitUntil([&] { return packetSockets(receiver->pid()) >= 1; }, kStartCap))
                << name;
        std::this_thread::sleep_for(kReceiverSettle);
        std::unique_ptr<ChildProcess> sending = startProgram(
            sender.consoleNamespace,
            {kLinksimProgram, "--send", kConsoleDevice, "--run-id", std::to_string(runIdOf(sender)),
             "--source-mac", consoleMac(sender), "--count", std::to_string(kFrames), "--rate",
             std::to_string(kFrameRate)});
        EXPECT_EQ(sending->wait(), 0) << sending->errors();
        std::map<std::string, int> received;
        for (auto &[name, receiver] : listening) {
            EXPECT_EQ(receiver->wait(kListen + kStartCap), 0) << name << receiver->errors();
            const std::string count = resultField(receiver->output(), "received");
            received[name] = count.empty() ? -1 : std::stoi(count);
        }
        return received;
    }

    // How long a client at site takes from its start to its running session.
    std::optional<milliseconds> joinTime(const Site &site, const Site &to) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<ChildProcess> joiner = client(site, to, passwordFile_);
        if (!joiner->waitForOutput("Remote packets: No activity\n", kSecuredStartCap)) {
            ADD_FAILURE() << joiner->output() << joiner->errors();
            return std::nullopt;
        }
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(joiner->stop(SIGINT), 0);
        return took;
    }

    std::string passwordFile_;
    std::string wrongFile_;
};

TEST_F(SecuredSitesTest, SecuredHostRelaysFramesWithTwoSecuredClientsOnly) {
    const Site &a = site("a");
    const Site &b = site("b");
    const Site &c = site("c");
    std::unique_ptr<ChildProcess> hostA = host(a);
    ASSERT_TRUE(hostA && hostA->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << hostA->output() << hostA->errors();
    std::unique_ptr<ChildProcess> clientB = client(b, a, passwordFile_);
    std::unique_ptr<ChildProcess> clientC = client(c, a, passwordFile_);
    for (ChildProcess *relay : {clientB.get(), clientC.get()})
        ASSERT_TRUE(relay->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
            << relay->output() << relay->errors();
    ASSERT_TRUE(waitForRows(
        *hostA, [](const RowsBlock &rows) { return rows.peers.size() == 2; }, kStartCap))
        << hostA->output();

    const std::map<std::string, int> fromA = framesFrom(a, {&b, &c});
    EXPECT_EQ(fromA.at("b"), kFrames);
    EXPECT_EQ(fromA.at("c"), kFrames);
    const std::map<std::string, int> fromB = framesFrom(b, {&a, &c});
    EXPECT_EQ(fromB.at("a"), kFrames);
    EXPECT_EQ(fromB.at("c"), 0) << "a star: clients never reach each other";

    // The host's key file holds no password.
    const std::string keyFile = readWholeFile(scratch_.file("site-a/secured_host.key"));
    EXPECT_FALSE(keyFile.empty());
    EXPECT_EQ(keyFile.find(kPassword), std::string::npos);
    for (ChildProcess *relay : {hostA.get(), clientB.get(), clientC.get()}) {
        EXPECT_EQ(relay->output().find(kPassword), std::string::npos);
        EXPECT_EQ(relay->errors().find(kPassword), std::string::npos);
    }
    EXPECT_EQ(clientB->stop(SIGINT), 0);
    EXPECT_EQ(clientC->stop(SIGINT), 0);
    EXPECT_EQ(hostA->stop(SIGINT), 0);
}

TEST_F(SecuredSitesTest, FailedJoinsEndWithTheirStatusAndJoinNothing) {
    const Site &a = site("a");
    const Site &b = site("b");
    const Site &c = site("c");
    std::unique_ptr<ChildProcess> hostA = host(a);
    ASSERT_TRUE(hostA && hostA->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << hostA->errors();

    struct Case {
        const char *name;
        std::string passwordFile;
        const char *status;
    };
    const Case cases[] = {{"wrong password", wrongFile_, "Error: Wrong password.\n"},
                          {"no password", "", "Error: Host needs a password.\n"}};
    for (const Case &each : cases) {
        std::unique_ptr<ChildProcess> joiner = client(b, a, each.passwordFile);
        EXPECT_EQ(joiner->wait(kSecuredStartCap), 1) << each.name << joiner->output();
        EXPECT_NE(joiner->output().find(each.status), std::string::npos)
            << each.name << joiner->output();
    }
    // The client without a password also knocked with a plain hello, which
    // the host logs and ignores.
    EXPECT_NE(hostA->errors().find("Ignored a plain hello from " + b.address + ":"),
              std::string::npos)
        << hostA->errors();
    EXPECT_NE(hostA->errors().find("Wrong password from " + b.address + ":"), std::string::npos)
        << hostA->errors();
    // Rows come once a second; the failed joins can end before the first.
    const std::optional<RowsBlock> rows = waitForRows(
        *hostA, [](const RowsBlock &) { return true; }, kStartCap, hostA->output().size());
    ASSERT_TRUE(rows) << hostA->output();
    EXPECT_TRUE(rows->peers.empty());

    // A client with a password never settles for an open host.
    std::unique_ptr<ChildProcess> openHost = host(c, false);
    ASSERT_TRUE(openHost->waitForOutput("Remote packets: No activity\n", kStartCap));
    std::unique_ptr<ChildProcess> strict = client(b, c, passwordFile_);
    EXPECT_EQ(strict->wait(kSecuredStartCap), 1) << strict->output();
    EXPECT_NE(strict->output().find("Error: Host is not secured.\n"), std::string::npos)
        << strict->output();
    EXPECT_EQ(strict->output().find("Remote packets"), std::string::npos);
    // It said "done", so the open host does not keep it.
    EXPECT_TRUE(waitForRows(
        *openHost, [](const RowsBlock &rows) { return rows.peers.empty(); }, kStartCap,
        openHost->output().size()));
}

TEST_F(SecuredSitesTest, SessionSurvivesEitherSideBeingKilledAndStartedAgain) {
    const Site &a = site("a");
    const Site &b = site("b");
    std::unique_ptr<ChildProcess> hostA = host(a);
    ASSERT_TRUE(hostA && hostA->waitForOutput("Remote packets: No activity\n", kSecuredStartCap));
    std::unique_ptr<ChildProcess> clientB = client(b, a, passwordFile_);
    ASSERT_TRUE(clientB->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << clientB->output();

    // The host dies without a word and comes back.
    EXPECT_EQ(hostA->stop(SIGKILL), -SIGKILL);
    hostA = host(a);
    ASSERT_TRUE(hostA->waitForOutput("Remote packets: No activity\n", kSecuredStartCap));
    EXPECT_TRUE(waitForRows(
        *hostA, [](const RowsBlock &rows) { return rows.peers.size() == 1; }, kRestartCap))
        << hostA->output() << clientB->output();
    EXPECT_TRUE(clientB->running()) << clientB->output();
    EXPECT_EQ(framesFrom(a, {&b}).at("b"), kFrames);

    // The client dies and comes back: one peer, the new session.
    EXPECT_EQ(clientB->stop(SIGKILL), -SIGKILL);
    clientB = client(b, a, passwordFile_);
    ASSERT_TRUE(clientB->waitForOutput("Remote packets: No activity\n", kRestartCap))
        << clientB->output();
    const size_t seen = hostA->output().size();
    EXPECT_TRUE(waitForRows(
        *hostA, [](const RowsBlock &rows) { return rows.peers.size() == 1; }, kStartCap, seen));
    EXPECT_EQ(framesFrom(b, {&a}).at("a"), kFrames);

    // A host gone for good ends the session with a status, not silence.
    EXPECT_EQ(hostA->stop(SIGKILL), -SIGKILL);
    EXPECT_EQ(clientB->wait(kRestartCap + kStartCap), 1) << clientB->output();
    EXPECT_NE(clientB->output().find("Error: Host stopped answering.\n"), std::string::npos)
        << clientB->output();
}

// A client that remembers a key for its host: an impostor welcoming plainly
// at the host's address does not get the session, the client says why at its
// time-out, and once it forgets the key it joins an open host.
TEST_F(SecuredSitesTest, RememberedKeyRefusesAPlainWelcomeUntilItIsForgotten) {
    const Site &a = site("a");
    const Site &b = site("b");
    std::unique_ptr<ChildProcess> hostA = host(a);
    ASSERT_TRUE(hostA && hostA->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << hostA->errors();
    rememberHostKey(b, a);
    // The key answers without a password.
    std::unique_ptr<ChildProcess> keyed = client(b, a, "");
    ASSERT_TRUE(keyed->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << keyed->output();
    ASSERT_TRUE(waitForRows(
        *keyed, [](const RowsBlock &rows) { return rows.peers.size() == 1; }, kStartCap));
    EXPECT_NE(keyed->output().find("  Secured\n"), std::string::npos) << keyed->output();
    EXPECT_EQ(keyed->stop(SIGINT), 0);
    EXPECT_EQ(hostA->stop(SIGINT), 0);

    const int fakeSeconds = static_cast<int>(kConnectTimeOutCap.count() / 1000);
    std::unique_ptr<ChildProcess> impostor =
        startProgram(a.siteNamespace,
                     {kFakeHostProgram, std::to_string(kHostPort), std::to_string(fakeSeconds)});
    ASSERT_TRUE(impostor->waitForOutput("listening\n", kStartCap)) << impostor->errors();
    std::unique_ptr<ChildProcess> refusing = client(b, a, "");
    EXPECT_EQ(refusing->wait(kConnectTimeOutCap), 1) << refusing->output();
    EXPECT_NE(
        refusing->output().find("Error: Host was secured before and answers only openly now."),
        std::string::npos)
        << refusing->output();
    EXPECT_NE(refusing->output().find("--forget-key"), std::string::npos) << refusing->output();
    EXPECT_EQ(refusing->output().find("Remote packets"), std::string::npos) << refusing->output();
    impostor->stop(SIGTERM);
    EXPECT_EQ(impostor->output().find("welcomes 0\n"), std::string::npos) << impostor->output();

    // The host's owner drops the password on purpose: no key file, no
    // password, an open host.
    std::filesystem::remove(scratch_.file("site-a/secured_host.key"));
    std::unique_ptr<ChildProcess> openHost = host(a, false);
    ASSERT_TRUE(openHost->waitForOutput("Remote packets: No activity\n", kStartCap));
    std::unique_ptr<ChildProcess> forgetting = client(b, a, "", {"--forget-key"});
    ASSERT_TRUE(forgetting->waitForOutput("Remote packets: No activity\n", kStartCap))
        << forgetting->output();
    EXPECT_NE(forgetting->output().find("Forgot the key for " + a.address + ":5000.\n"),
              std::string::npos)
        << forgetting->output();
    ASSERT_TRUE(waitForRows(
        *forgetting, [](const RowsBlock &rows) { return rows.peers.size() == 1; }, kStartCap));
    EXPECT_NE(forgetting->output().find("  Open\n"), std::string::npos) << forgetting->output();
    EXPECT_EQ(forgetting->stop(SIGINT), 0);
    EXPECT_EQ(openHost->stop(SIGINT), 0);
}

// The host's password changed: the remembered key is refused with its own
// status and kept, the new password joins, and its key replaces the old.
TEST_F(SecuredSitesTest, ChangedPasswordIsReportedAndItsKeyReplacesTheOldOnceJoined) {
    const Site &a = site("a");
    const Site &b = site("b");
    {
        std::unique_ptr<ChildProcess> first = host(a);
        ASSERT_TRUE(first->waitForOutput("Remote packets: No activity\n", kSecuredStartCap));
        EXPECT_EQ(first->stop(SIGINT), 0);
    }
    rememberHostKey(b, a);
    const std::string oldKeys = readWholeFile(keysFileOf(b));
    std::vector<std::string> changed = {"host", "--interface", kLanDevice, "--password-file",
                                        wrongFile_};
    std::unique_ptr<ChildProcess> hostA = startRelay(a, changed);
    ASSERT_TRUE(hostA->waitForOutput("Remote packets: No activity\n", kSecuredStartCap));

    std::unique_ptr<ChildProcess> stale = client(b, a, "");
    EXPECT_EQ(stale->wait(kSecuredStartCap), 1) << stale->output();
    EXPECT_NE(
        stale->output().find("Error: Host refused the remembered key; its password has changed.\n"
                             "Pass the host's new password with --password-file.\n"),
        std::string::npos)
        << stale->output();
    EXPECT_EQ(readWholeFile(keysFileOf(b)), oldKeys) << "kept until a join works";

    std::unique_ptr<ChildProcess> told = client(b, a, wrongFile_);
    ASSERT_TRUE(told->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << told->output();
    EXPECT_EQ(told->stop(SIGINT), 0);
    EXPECT_NE(readWholeFile(keysFileOf(b)), oldKeys);
    std::unique_ptr<ChildProcess> again = client(b, a, "");
    EXPECT_TRUE(again->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << again->output();
    EXPECT_EQ(again->stop(SIGINT), 0);
}

TEST_F(SecuredSitesTest, RequireSecuredRefusesAnOpenHost) {
    const Site &a = site("a");
    const Site &b = site("b");
    std::unique_ptr<ChildProcess> openHost = host(a, false);
    ASSERT_TRUE(openHost->waitForOutput("Remote packets: No activity\n", kStartCap));
    std::unique_ptr<ChildProcess> strict = client(b, a, "", {"--require-secured"});
    EXPECT_EQ(strict->wait(kSecuredStartCap), 1) << strict->output();
    EXPECT_NE(strict->output().find("Error: Host is not secured.\n"), std::string::npos)
        << strict->output();
    EXPECT_EQ(strict->output().find("Remote packets"), std::string::npos);
}

// Wrong passwords from many addresses of one /64 are limited as if they came
// from one address; IPv4 users at different addresses each keep their own
// limit, and the right client still joins.
TEST_F(SecuredSitesTest, GuessesAreLimitedPerSlash64AndPerIpv4Address) {
    const Site &a = site("a");
    const Site &b = site("b");
    const Site &c = site("c");
    constexpr int kAddresses = 8;
    ASSERT_TRUE(addIpv6Addresses(a, 1, 1, scratch_));
    ASSERT_TRUE(addIpv6Addresses(c, 0x200, kAddresses, scratch_));
    std::unique_ptr<ChildProcess> hostA = host(a);
    ASSERT_TRUE(hostA && hostA->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << hostA->errors();

    std::vector<std::string> fromSlash64 = {kGuessProgram, std::string(kIpv6Prefix) + "1",
                                            std::to_string(kHostPort), std::to_string(kAddresses)};
    for (int i = 0; i < kAddresses; ++i) {
        std::ostringstream address;
        address << kIpv6Prefix << std::hex << (0x200 + i);
        fromSlash64.push_back(address.str());
    }
    std::unique_ptr<ChildProcess> spread = startProgram(c.siteNamespace, fromSlash64);
    EXPECT_EQ(spread->wait(kSecuredStartCap), 0) << spread->errors();
    EXPECT_NE(
        spread->output().find("refused " + std::to_string(kGuessesBeforeSilence) + " silent " +
                              std::to_string(kAddresses - kGuessesBeforeSilence) + "\n"),
        std::string::npos)
        << spread->output();

    const int overLimit = kGuessesBeforeSilence + 1;
    std::unique_ptr<ChildProcess> fromC =
        startProgram(c.siteNamespace, {kGuessProgram, a.address, std::to_string(kHostPort),
                                       std::to_string(overLimit), c.address});
    EXPECT_EQ(fromC->wait(kSecuredStartCap), 0) << fromC->errors();
    EXPECT_NE(
        fromC->output().find("refused " + std::to_string(kGuessesBeforeSilence) + " silent 1\n"),
        std::string::npos)
        << fromC->output();
    std::unique_ptr<ChildProcess> fromB = startProgram(
        b.siteNamespace, {kGuessProgram, a.address, std::to_string(kHostPort), "1", b.address});
    EXPECT_EQ(fromB->wait(kSecuredStartCap), 0) << fromB->errors();
    EXPECT_NE(fromB->output().find("refused 1 silent 0\n"), std::string::npos) << fromB->output();
    EXPECT_TRUE(joinTime(b, a));
    EXPECT_EQ(hostA->stop(SIGINT), 0);
}

// Forged hellos from many ports of one address, or from many addresses of
// one /64, while the client with the password joins: the host keeps nothing
// per hello, so the join takes about as long as without them.
enum class FloodFrom { PortsOfOneAddress, AddressesOfOneSlash64 };

class HelloFloodTest : public SecuredSitesTest, public ::testing::WithParamInterface<FloodFrom> {};

TEST_P(HelloFloodTest, RightClientJoinsWithinSecondsAndHostMemoryStaysFlat) {
    const Site &a = site("a");
    const Site &b = site("b");
    const Site &c = site("c");
    std::vector<std::string> flood = {kFloodProgram};
    if (GetParam() == FloodFrom::PortsOfOneAddress) {
        flood.insert(flood.end(), {a.address, std::to_string(kHostPort)});
    } else {
        ASSERT_TRUE(addIpv6Addresses(a, 1, 1, scratch_));
        ASSERT_TRUE(addIpv6Addresses(c, 0x100, kFloodSources, scratch_));
        flood.insert(flood.end(), {std::string(kIpv6Prefix) + "1", std::to_string(kHostPort)});
    }
    std::unique_ptr<ChildProcess> hostA = host(a);
    ASSERT_TRUE(hostA && hostA->waitForOutput("Remote packets: No activity\n", kSecuredStartCap))
        << hostA->output() << hostA->errors();
    const std::optional<milliseconds> quiet = joinTime(b, a);
    ASSERT_TRUE(quiet);

    const long before = residentKiB(hostA->pid());
    const milliseconds floodFor = *quiet + kFloodDelayCap + milliseconds(3000);
    flood.insert(flood.end(),
                 {std::to_string(kFloodRate), std::to_string((floodFor.count() + 999) / 1000),
                  std::to_string(kFloodSources)});
    if (GetParam() == FloodFrom::AddressesOfOneSlash64) {
        for (int i = 0; i < kFloodSources; ++i) {
            std::ostringstream address;
            address << kIpv6Prefix << std::hex << (0x100 + i);
            flood.push_back(address.str());
        }
    }
    std::unique_ptr<ChildProcess> flooder = startProgram(c.siteNamespace, flood);
    ASSERT_TRUE(flooder->waitForOutput("flooding\n", kStartCap)) << flooder->errors();
    // Well into the flood, so hellos are waiting at the host when the
    // client's arrive.
    std::this_thread::sleep_for(milliseconds(1000));

    const std::optional<milliseconds> flooded = joinTime(b, a);
    ASSERT_TRUE(flooded);
    EXPECT_LE(flooded->count(), quiet->count() + kFloodDelayCap.count())
        << "without the flood: " << quiet->count() << " ms";
    std::printf("join: %lld ms quiet, %lld ms flooded\n", static_cast<long long>(quiet->count()),
                static_cast<long long>(flooded->count()));

    EXPECT_EQ(flooder->wait(floodFor + kStartCap), 0) << flooder->errors();
    const long after = residentKiB(hostA->pid());
    EXPECT_LE(after - before, kFloodMemoryKiB) << before << " KiB before, " << after << " after";
    std::printf("host memory: %ld KiB before, %ld KiB after; %s", before, after,
                flooder->output().c_str());
    EXPECT_TRUE(hostA->running());
    EXPECT_EQ(hostA->stop(SIGINT), 0);
}

INSTANTIATE_TEST_SUITE_P(Flood, HelloFloodTest,
                         ::testing::Values(FloodFrom::PortsOfOneAddress,
                                           FloodFrom::AddressesOfOneSlash64),
                         [](const ::testing::TestParamInfo<FloodFrom> &info) {
                             return info.param == FloodFrom::PortsOfOneAddress
                                        ? "PortsOfOneAddress"
                                        : "AddressesOfOneSlash64";
                         });

}  // namespace
}  // namespace brindle::test

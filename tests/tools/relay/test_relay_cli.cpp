// The real brindle-relay program on loopback: usage errors, start failures
// and normal ends with their exit statuses and status lines, Stop by signal
// and by --duration, the settings it may write, the channel check and
// announcements, and the master server commands against a scripted server.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/scratch_directory.h"
#include "support/scripted_server.h"
#include "support/udp_test_socket.h"
#include "tunnel/control_codes.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;
using support::ScriptedServer;

constexpr char kProgram[] = BRINDLE_RELAY_PROGRAM;
// A run that should end by itself gets this long.
constexpr milliseconds kRunCap{10000};
// 40 characters, the same length as the code the relay writes in
// OnlyTheRenewedCodeIsWrittenToTheSettingsFile.
constexpr char kStoredCode[] = "00000000000000000000000000000000000000aa";

// The three status lines every host run prints, in this order, before its final line; tests append
// that final line.
const std::string kRunningLines =
    "Connecting...\nLocal packets: No activity\nRemote packets: No activity\n";

// A control code as bytes, for comparing with the bytes of a received datagram.
std::vector<uint8_t> codeBytes(const ControlCode &code) {
    return std::vector<uint8_t>(code.begin(), code.end());
}

std::string text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A UDP port of loopback that nothing listens on (for a moment).
uint16_t freeUdpPort() {
    UdpTestSocket probe("127.0.0.1");
    return probe.port();
}

// Splits text at '\n'. A last line without a newline is still returned, and a trailing newline
// adds no empty line.
std::vector<std::string> lines(const std::string &output) {
    std::vector<std::string> result;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// key=value lines of an INI file.
std::map<std::string, std::string> iniKeys(const std::string &content) {
    // Lines without '=', such as "[General]", are skipped. The value is everything after the first
    // '='. Sections are ignored, so a key repeated in any section keeps its last value.
    std::map<std::string, std::string> keys;
    for (const std::string &line : lines(content)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// status stays empty when the child did not start or did not end within the wait.
struct RelayRun {
    std::optional<int> status;
    std::string out;
    std::string err;
};

class RelayCliTest : public ::testing::Test {
protected:
    // Every run writes into dir_, so a test stops here if the scratch directory could not be made.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Starts the relay in the test's directory; its output files are its own.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
        // Each start gets its own numbered files (run0.out, run1.out and so on), so several
        // children in one test keep their output apart.
        const std::string name = "run" + std::to_string(runs_++);
        ChildOptions options;
        // The command line is the launcher words first, then the relay program, then args.
        options.argv = launcher_;
        options.argv.push_back(kProgram);
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.workingDirectory = dir_.path();
        options.outputFile = dir_.file(name + ".out");
        options.errorFile = dir_.file(name + ".err");
        std::string error;
        std::unique_ptr<ChildProcess> child = ChildProcess::start(options, error);
        // A failed start counts as a test failure, but the null child is still returned, so
        // callers must check it.
        EXPECT_TRUE(child) << error;
        return child;
    }

    // Starts the relay and waits up to cap for it to end, then collects both outputs. When the
    // start fails, the empty result leaves status unset, so any status check fails.
    RelayRun run(std::vector<std::string> args, milliseconds cap = kRunCap) {
        std::unique_ptr<ChildProcess> child = start(std::move(args));
        if (!child)
            return {};
        RelayRun result;
        result.status = child->wait(cap);
        result.out = child->output();
        result.err = child->errors();
        return result;
    }

    ScratchDirectory dir_;
    int runs_ = 0;
    // What the relay runs under, such as "ip netns exec NAME"; nothing by
    // default.
    std::vector<std::string> launcher_;
};

// Options that keep a run off the network: no capture, the master server on
// loopback.
std::vector<std::string> quiet(std::vector<std::string> args) {
    // Appended after the test's own arguments.
    args.insert(args.end(), {"--interface", "none", "--master", "127.0.0.1"});
    return args;
}

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

void PrintTo(const UsageCase &c, std::ostream *os) {
    *os << c.name;
}

class RelayUsageTest : public RelayCliTest, public ::testing::WithParamInterface<UsageCase> {};

// A usage error exits with status 2. Standard error starts with "brindle-relay: " (rfind at 0
// tests for a prefix) and holds the case's message, and standard output stays empty.
TEST_P(RelayUsageTest, ExitsTwoWithAMessage) {
    const UsageCase &c = GetParam();
    const RelayRun result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("brindle-relay: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

// Usage cases: a missing or unknown command, an unknown option, connect without a target, a
// non-numeric --max-ping, and a settings file whose directory does not exist.
const UsageCase kUsageCases[] = {
    {"NoCommand", {}, "no command given"},
    {"UnknownCommand", {"relay"}, "unknown command relay"},
    {"UnknownOption", {"host", "--fast"}, "unknown option --fast"},
    {"MissingTarget", {"connect", "--verbose"}, "connect needs a TARGET"},
    {"BadMaxPing", {"host", "--max-ping", "fast"}, "bad value for --max-ping"},
    {"SettingsInMissingDirectory",
     {"host", "--settings", "/nonexistent-dir/s.ini"},
     "--settings: no directory"},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, RelayUsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const ::testing::TestParamInfo<UsageCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(RelayCliTest, HelpGoesToStandardOutput) {
    const RelayRun result = run({"--help"});
    EXPECT_EQ(result.status, 0);
    // Help exits with 0, and its text on standard output starts with "Usage:" and names the
    // connect form.
    EXPECT_EQ(result.out.rfind("Usage:", 0), 0u);
    EXPECT_NE(result.out.find("brindle-relay connect TARGET"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

TEST_F(RelayCliTest, InterfacesListsNameTabDescription) {
    // With capture rights the listing opens each device it lists, in
    // promiscuous mode; as root it runs in a namespace of its own, so that
    // neither this machine's devices nor those of tests running beside it
    // are touched. Without those rights it opens nothing anywhere.
    std::unique_ptr<VethNamespace> pair;
    // Only root makes the veth namespace, and then the relay runs inside it through env and "ip
    // netns exec". Other users run it directly.
    if (::geteuid() == 0) {
        std::string error;
        pair = VethNamespace::create(error);
        ASSERT_TRUE(pair) << error;
        // "ip netns exec" also shows the namespace's own devices under /sys.
        launcher_ = {"/usr/bin/env", "ip", "netns", "exec", pair->namespaceName()};
    }
    const RelayRun result = run({"interfaces"});
    ASSERT_EQ(result.status, 0) << result.err;
    bool loopbackListed = false;
    bool pairListed = false;
    // A line has one tab, or two when the second is followed by "cannot open: " and a reason.
    for (const std::string &line : lines(result.out)) {
        // A device that cannot be opened carries a third column saying why.
        const auto tabs = std::count(line.begin(), line.end(), '\t');
        EXPECT_TRUE(tabs == 1 || (tabs == 2 && line.find("\tcannot open: ") != std::string::npos))
            << line;
        // Loopback must be listed wherever the relay runs; the pair's device is looked for only
        // when the namespace was made.
        loopbackListed = loopbackListed || line.rfind("lo\t", 0) == 0;
        pairListed = pairListed || (pair && line.rfind(pair->namespaceDevice() + "\t", 0) == 0);
    }
    EXPECT_TRUE(loopbackListed) << result.out;
    if (pair) {
        EXPECT_TRUE(pairListed) << result.out;
    }
}

// Runs that end before they are running: exit status 1 and their text as
// the only status line. "{busy}" becomes a port held by the test, "{closed}"
// a port nothing listens on, "{master}" the scripted master server's port.
struct FailureCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<ScriptedServer::Exchange> script;
    const char *status;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

class RelayStartFailureTest : public RelayCliTest,
                              public ::testing::WithParamInterface<FailureCase> {};

// The test holds one UDP port for "{busy}" and reads a free one for "{closed}" before filling in
// the placeholders. The run must exit with 1, print the status text as its only line and write
// nothing to standard error.
TEST_P(RelayStartFailureTest, ExitsOneWithTheStatusText) {
    const FailureCase &c = GetParam();
    UdpTestSocket busy("127.0.0.1");
    ScriptedServer master(c.script, AF_INET);
    const std::string closed = std::to_string(freeUdpPort());
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        if (arg == "{busy}")
            arg = std::to_string(busy.port());
        else if (arg == "{closed}")
            arg = closed;
        else if (arg == "{master}")
            arg = master.portText();
        args.push_back(arg);
    }
    // Added to every case, so any master server contacted is on loopback.
    args.insert(args.end(), {"--master", "127.0.0.1"});

    const RelayRun result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, std::string(c.status) + "\n");
    EXPECT_EQ(result.err, "");
    // Only a scripted case talks to the server; waitDone and allMatched then check that the relay
    // sent the scripted request.
    if (!c.script.empty()) {
        EXPECT_TRUE(master.waitDone());
        EXPECT_TRUE(master.allMatched());
    }
}

// Ports 0, 65536 and "50x" are all invalid. In ChannelNotFound the relay is given "#Lan" but the
// script expects "lookup-channel #lan", so the relay sends the name in lower case.
const FailureCase kFailureCases[] = {
    {"PortZero", {"host", "--port", "0", "--interface", "none"}, {}, "Invalid port."},
    {"PortTooLarge", {"connect", "127.0.0.1", "--port", "65536"}, {}, "Invalid port."},
    {"PortLetters", {"host", "--port", "50x"}, {}, "Invalid port."},
    {"EmptyTarget", {"connect", "", "--interface", "none"}, {}, "No IP was specified."},
    {"ChannelAsBindAddress",
     {"host", "--bind", "#lan"},
     {},
     "Use Edit->Settings... to set channels."},
    {"PortTaken",
     {"host", "--bind", "127.0.0.1", "--port", "{busy}", "--interface", "none"},
     {},
     "Error: Failed bind()."},
    {"NoSuchDevice",
     {"host", "--port", "{closed}", "--interface", "brindle-none0"},
     {},
     "Error: Failed to listen on interface."},
    {"MasterUnreachable",
     {"connect", "#lan", "--master-udp", "{closed}", "--interface", "none"},
     {},
     "Error: Failed to contact the master server."},
    // The look-up goes to the UDP port number, as the window's does.
    {"ChannelNotFound",
     {"connect", "#Lan", "--master-udp", "{master}", "--interface", "none"},
     {{"lookup-channel #lan\r\n", "not-found\r\n"}},
     "Error: Channel not found."},
};

INSTANTIATE_TEST_SUITE_P(Runs, RelayStartFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

class RelayStopSignalTest : public RelayCliTest, public ::testing::WithParamInterface<int> {};

// A host on a free loopback port is stopped with the signal once it has printed its third status
// line. It must exit with 0 and end its output with "Disconnected.".
TEST_P(RelayStopSignalTest, SignalStopsAHostLikeTheStopButton) {
    std::unique_ptr<ChildProcess> host =
        start(quiet({"host", "--bind", "127.0.0.1", "--port", std::to_string(freeUdpPort())}));
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForOutput("Remote packets: No activity\n")) << host->output();
    // stop sends the signal; the test expects exit status 0.
    EXPECT_EQ(host->stop(GetParam()), 0);
    EXPECT_EQ(host->output(), kRunningLines + "Disconnected.\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayStopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

TEST_F(RelayCliTest, DurationStopsAHost) {
    // --duration 0.5 ends the host by itself after half a second, with status 0 and the same lines
    // as a signal stop.
    const RelayRun result = run(quiet({"host", "--bind", "127.0.0.1", "--port",
                                       std::to_string(freeUdpPort()), "--duration", "0.5"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kRunningLines + "Disconnected.\n");
    // Nothing was captured and no channel was checked: no settings file.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("settings.ini")));
}

// The client connects to a socket that never answers. Its first datagram is the hello code. SIGINT
// then gives "Cancelled!" instead of "Disconnected.", still with status 0.
TEST_F(RelayCliTest, StopWhileWaitingForTheHostCancels) {
    UdpTestSocket silentHost("127.0.0.1");
    std::unique_ptr<ChildProcess> client =
        start(quiet({"connect", "127.0.0.1", "--port", std::to_string(silentHost.port())}));
    ASSERT_TRUE(client);
    const std::optional<UdpTestSocket::Datagram> hello = silentHost.receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->bytes, codeBytes(kHelloCode));
    EXPECT_EQ(client->stop(SIGINT), 0);
    EXPECT_EQ(client->output(), "Connecting...\nCancelled!\n");
}

TEST_F(RelayCliTest, HostThatNeverAnswersTimesOutAfterThirtyTries) {
    UdpTestSocket silentHost("127.0.0.1");
    // The run gets 40 s instead of kRunCap, because thirty tries outlast the default 10 s.
    const RelayRun result =
        run(quiet({"connect", "127.0.0.1", "--port", std::to_string(silentHost.port())}),
            milliseconds(40000));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Connecting...\nTimed out!\n");
    int hellos = 0;
    // Counts only datagrams equal to the hello code; the short drain collects those already
    // queued.
    for (const UdpTestSocket::Datagram &datagram : silentHost.drain(milliseconds(10)))
        hellos += datagram.bytes == codeBytes(kHelloCode);
    // One when connecting, then one after each of 29 join announcements.
    EXPECT_EQ(hellos, 30);
}

// Host and client run verbose with nicknames. Each side's peer row shows the other's nickname,
// marked '@' for the host and '~' for the joiner.
TEST_F(RelayCliTest, HostAndClientSeeEachOthersNicknames) {
    const std::string port = std::to_string(freeUdpPort());
    std::unique_ptr<ChildProcess> host = start(
        quiet({"host", "--bind", "127.0.0.1", "--port", port, "--verbose", "--nick", "hoster"}));
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForOutput("Remote packets: No activity\n"));
    std::unique_ptr<ChildProcess> client =
        start(quiet({"connect", "127.0.0.1", "--port", port, "--verbose", "--nick", "joiner"}));
    ASSERT_TRUE(client);

    // Nicknames go out every fifth second.
    constexpr milliseconds kNickWait{8000};
    // Each peer row ends with that peer's link figures.
    EXPECT_TRUE(client->waitForOutput("\n  @hoster (<1 ms) (0)  RTT 0 ms, jitter ", kNickWait))
        << client->output();
    EXPECT_TRUE(host->waitForOutput("\n  ~joiner (<1 ms) (0)  RTT 0 ms, jitter ", kNickWait))
        << host->output();
    EXPECT_EQ(client->stop(SIGINT), 0);
    // The client's output must end with "Disconnected.": its last occurrence starts exactly at the
    // output size minus the line's length.
    EXPECT_EQ(client->output().rfind("Disconnected.\n"),
              client->output().size() - std::string("Disconnected.\n").size());
    // "done" removes the client at once: the next rows show no peer.
    const size_t before = host->output().size();
    EXPECT_TRUE(host->waitForOutput("Peers: 0\n", milliseconds(2500)));
    EXPECT_EQ(host->output().find("~joiner", before), std::string::npos);
    EXPECT_EQ(host->stop(SIGINT), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("settings.ini")));
}

// The host balances pings. A verbose client runs for 4 s within a 15 s cap, and every row it
// prints with an unanswered-ping figure must show 0.
TEST_F(RelayCliTest, ClientOnAPerfectLinkReportsNoUnansweredPingFromItsFirstRows) {
    const std::string port = std::to_string(freeUdpPort());
    std::unique_ptr<ChildProcess> host =
        start(quiet({"host", "--bind", "127.0.0.1", "--port", port, "--balance-ping"}));
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForOutput("Remote packets: No activity\n"));
    const RelayRun client =
        run(quiet({"connect", "127.0.0.1", "--port", port, "--verbose", "--duration", "4"}),
            milliseconds(15000));
    EXPECT_EQ(host->stop(SIGINT), 0);
    ASSERT_EQ(client.status, std::optional<int>(0)) << client.out << client.err;
    // Every row of the host, from the first one with a figure on.
    int rows = 0;
    for (const std::string &line : lines(client.out)) {
        const size_t at = line.find("% of pings unanswered");
        if (at == std::string::npos)
            continue;
        ++rows;
        // Takes the word just before "%". In a row ending "jitter 1 ms, 0% of pings unanswered",
        // rfind finds the space before "0", so the substring is "0".
        EXPECT_EQ(line.substr(line.rfind(' ', at) + 1, at - line.rfind(' ', at) - 1), "0") << line;
    }
    // Four seconds must give at least three such rows.
    EXPECT_GE(rows, 3) << client.out;
}

class RelayChannelTest : public RelayCliTest {
protected:
    void SetUp() override {
        RelayCliTest::SetUp();
        // announcements_ stands in for the master's UDP port, so it must be bound before any host
        // run.
        ASSERT_TRUE(announcements_.isOpen());
    }

    // A host run with a channel, its announcements going to the test.
    RelayRun hostWithChannel(const ScriptedServer &master, std::vector<std::string> extra) {
        // The relay checks the channel with the scripted server over TCP and sends its
        // announcements to the test's socket. The run ends by itself after 1.5 s, and extra is
        // appended last.
        std::vector<std::string> args = {"host",
                                         "--bind",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(freeUdpPort()),
                                         "--interface",
                                         "none",
                                         "--master",
                                         "127.0.0.1",
                                         "--master-tcp",
                                         master.portText(),
                                         "--master-udp",
                                         std::to_string(announcements_.port()),
                                         "--duration",
                                         "1.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }

    std::vector<std::string> hostAnnouncements() {
        std::vector<std::string> texts;
        // The short drain collects the datagrams already queued; anything not starting with "host
        // " is dropped.
        for (const UdpTestSocket::Datagram &datagram : announcements_.drain(milliseconds(10))) {
            if (text(datagram.bytes).rfind("host ", 0) == 0)
                texts.push_back(text(datagram.bytes));
        }
        return texts;
    }

    UdpTestSocket announcements_{"127.0.0.1"};
};

TEST_F(RelayChannelTest, TakenChannelIsAWarningAndTheHostRunsUnannounced) {
    // There is no settings file, so no code is known: the request ends with a space and nothing
    // after it.
    ScriptedServer master({{"verify-channel #lan \r\n", "taken\r\n"}}, AF_INET);
    const RelayRun result = hostWithChannel(master, {"--channel", "#lan"});
    // A taken channel is only a warning on standard error. The host still runs to its end with
    // status 0 and sends no announcement.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "Channel taken: Someone else is already using channel #lan. You will "
              "not be able to host using it.\n");
    EXPECT_EQ(result.out, kRunningLines + "Disconnected.\n");
    EXPECT_TRUE(master.allMatched());
    EXPECT_TRUE(hostAnnouncements().empty());
}

TEST_F(RelayChannelTest, OwnedChannelIsAnnouncedWithTheStoredCode) {
    // settings.ini in the working directory holds the code the relay reads when --settings is not
    // given.
    const std::string stored = std::string("[General]\ncode=") + kStoredCode + "\n";
    {
        std::ofstream file(dir_.file("settings.ini"));
        file << stored;
    }
    ScriptedServer master({{std::string("verify-channel #lan ") + kStoredCode + "\r\n", "ok\r\n"}},
                          AF_INET);
    // The stored code verifies, so every announcement carries it, with "-public 0" because of
    // --hidden. The settings file must stay byte for byte as it was.
    const RelayRun result = hostWithChannel(master, {"--channel", "#lan", "--hidden"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(master.allMatched());
    const std::vector<std::string> announced = hostAnnouncements();
    ASSERT_FALSE(announced.empty());
    for (const std::string &each : announced)
        EXPECT_EQ(each, std::string("host #lan ") + kStoredCode + " -public 0 -players 1");
    EXPECT_EQ(readWholeFile(dir_.file("settings.ini")), stored);
}

TEST_F(RelayChannelTest, OnlyTheRenewedCodeIsWrittenToTheSettingsFile) {
    std::filesystem::create_directory(dir_.file("conf"));
    // A settings file in a subdirectory, named through --settings.
    const std::string file = dir_.file("conf/relay.ini");
    {
        std::ofstream out(file);
        out << "[General]\nbalanced_ping=false\nchannel=#old\n"
            << "code=" << kStoredCode << "\nmax_ping=500\nms_ip=stored.invalid\nnickname=stored\n";
    }
    // The keys as they were before the run, so the test can later check that only the code
    // changed.
    std::map<std::string, std::string> expected = iniKeys(readWholeFile(file));
    // The fresh code is not known beforehand, so the two answers are scripted without request
    // texts and the requests are checked afterwards.
    ScriptedServer master({{"", "not-found\r\n"}, {"", "ok\r\n"}}, AF_INET);
    const RelayRun result =
        hostWithChannel(master, {"--settings", file, "--channel", "#new", "--nick", "runner",
                                 "--max-ping", "50", "--balance-ping", "--hidden"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(master.waitDone());
    // The first request verifies the new channel with the stored code. Its not-found answer makes
    // the relay lease the channel with a fresh code.
    EXPECT_EQ(master.requests().at(0), std::string("verify-channel #new ") + kStoredCode + "\r\n");

    std::map<std::string, std::string> written = iniKeys(readWholeFile(file));
    const std::string freshCode = written["code"];
    // The lease carries the code the relay wrote to the file.
    EXPECT_EQ(master.requests().at(1), "lease-channel #new " + freshCode + "\r\n");
    EXPECT_EQ(freshCode.size(), 40u);
    EXPECT_NE(freshCode, kStoredCode);
    expected["code"] = freshCode;
    // Every other key matches the old file, even though --nick, --max-ping and --balance-ping were
    // given.
    EXPECT_EQ(written, expected);
    // With --settings given, no default settings.ini is made beside it.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("settings.ini")));
    for (const std::string &each : hostAnnouncements())
        EXPECT_EQ(each, "host #new " + freshCode + " -public 0 -players 1");
}

TEST_F(RelayCliTest, PublicIpPrintsWhatTheMasterServerSays) {
    ScriptedServer master({{"get-ip\r\n", "203.0.113.9\r\n"}}, AF_INET);
    const RelayRun result =
        run({"public-ip", "--master", "127.0.0.1", "--master-tcp", master.portText()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The relay prints the server's answer line ending in "\n" rather than "\r\n".
    EXPECT_EQ(result.out, "203.0.113.9\n");
}

TEST_F(RelayCliTest, MasterCommandsFailWhenNoServerAnswers) {
    // The port of a scripted server that is destroyed at once, so nothing listens there for a
    // moment.
    const std::string closed = [] {
        ScriptedServer gone({});
        return gone.portText();
    }();
    // Both commands exit with 1, print an error starting with "Error contacting master server: "
    // and write nothing to standard output.
    for (const char *command : {"public-ip", "channels"}) {
        const RelayRun result = run({command, "--master", "127.0.0.1", "--master-tcp", closed});
        EXPECT_EQ(result.status, 1) << command;
        EXPECT_EQ(result.err.rfind("Error contacting master server: ", 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(RelayCliTest, ChannelsListsFoundChannelsWithCountAndPing) {
    UdpTestSocket answering("127.0.0.1");
    UdpTestSocket silent("127.0.0.1");
    ScriptedServer master(
        {{"list-channels\r\n", "#alpha 3;#beta 0;#gone 1;\r\n"},
         {"lookup-channel #alpha\r\n", "127.0.0.1 " + std::to_string(answering.port()) + "\r\n"},
         {"lookup-channel #beta\r\n", "127.0.0.1 " + std::to_string(silent.port()) + "\r\n"},
         {"lookup-channel #gone\r\n", "not-found\r\n"}},
        AF_INET);
    // Plays the host of "#alpha": it answers one probe with the probe reply and then ends, and the
    // test joins it after the run.
    std::thread host([&] {
        const std::optional<UdpTestSocket::Datagram> probe = answering.receive();
        // The reply goes to the port the probe came from.
        if (probe && probe->bytes == codeBytes(kProbeCode))
            answering.sendTo(codeBytes(kProbeReplyCode), "127.0.0.1", probe->sourcePort());
    });
    const RelayRun result =
        run({"channels", "--master", "127.0.0.1", "--master-tcp", master.portText()});
    host.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(master.allMatched());
    const std::vector<std::string> rows = lines(result.out);
    ASSERT_EQ(rows.size(), 2u) << result.out;
    // A measured ping: "<1 ms" or a number of milliseconds.
    EXPECT_EQ(rows[0].rfind("#alpha\t3\t", 0), 0u) << rows[0];
    EXPECT_EQ(rows[0].substr(rows[0].size() - 3), " ms") << rows[0];
    EXPECT_EQ(rows[1], "#beta\t0\t???");
}

}  // namespace
}  // namespace brindle::test

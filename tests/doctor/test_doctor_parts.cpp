// The doctor's event-driven parts on loopback: the port listener, the
// master server steps against a scripted server, and name resolution. Each
// runs to its end in the same poll loop the command uses.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "common/net/name_query.h"
#include "common/net/socket_address.h"
#include "doctor/doctor.h"
#include "doctor/master_checks.h"
#include "doctor/poll_runner.h"
#include "doctor/port_listener.h"
#include "support/scripted_server.h"
#include "support/udp_test_socket.h"

namespace brindle::doctor {
namespace {

using support::ScriptedServer;
using test::UdpTestSocket;

// Gives the time value the tasks' start and onReady take.
SteadyTime now() {
    return std::chrono::steady_clock::now();
}

// The socket lives only inside this call. The tests then use the port it was given as one nothing
// holds.
uint16_t freeUdpPort() {
    UdpTestSocket socket("127.0.0.1");
    return socket.port();
}

// Runs a started task to its end, the way the command does.
template <typename Task>
void finish(Task &task) {
    runToEnd(task, steadyClock());
    // A fatal failure here returns only from finish; the calling test goes on.
    ASSERT_TRUE(task.finished());
}

TEST(PortListenerTest, AnswersAPingFromLoopbackWhileOpenAndReleasesThePort) {
    PortListener listener;
    const uint16_t port = freeUdpPort();
    // The port is free, so the listener binds it and goes to Open.
    listener.start(port, now());
    ASSERT_EQ(listener.state(), PortListener::State::Open);
    UdpTestSocket prober("127.0.0.1");
    ASSERT_TRUE(prober.sendTo("PING", "127.0.0.1", port));
    std::vector<Watch> watches;
    // While the listener is open it hands out exactly one watch, its own socket.
    listener.addWatches(watches);
    ASSERT_EQ(watches.size(), 1u);
    ASSERT_TRUE(test::waitReadable(watches[0].fd));
    // Calls onReady directly rather than runToEnd, so exactly one PING is handled and answered.
    listener.onReady(watches.at(0).fd, kReadable, now());
    const std::optional<UdpTestSocket::Datagram> pong = prober.receive();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(std::string(pong->bytes.begin(), pong->bytes.end()), "PONG");
    EXPECT_EQ(listener.pingsAnswered(), 1);

    // After close, binding the same port must succeed.
    listener.close();
    UdpTestSocket after("127.0.0.1", port);
    EXPECT_TRUE(after.isOpen()) << "the port stayed taken";
}

TEST(PortListenerTest, TellsABrindleHolderFromAnyOtherProgram) {
    {
        // The socket holds the port but never answers, so after finish the listener reports
        // HeldByOther.
        UdpTestSocket silent("0.0.0.0");
        PortListener listener;
        listener.start(silent.port(), now());
        finish(listener);
        EXPECT_EQ(listener.state(), PortListener::State::HeldByOther);
    }
    {
        UdpTestSocket brindle("0.0.0.0");
        PortListener listener;
        listener.start(brindle.port(), now());
        // Because the port is already bound, start goes straight to asking the holder.
        ASSERT_EQ(listener.state(), PortListener::State::AskingHolder);
        const std::optional<UdpTestSocket::Datagram> ping = brindle.receive();
        ASSERT_TRUE(ping.has_value());
        // The PONG goes to the source port of the listener's PING, since the listener asks from a
        // socket other than the held port.
        ASSERT_TRUE(brindle.sendTo("PONG", "127.0.0.1", ping->sourcePort()));
        finish(listener);
        EXPECT_EQ(listener.state(), PortListener::State::HeldByBrindle);
    }
}

// The doctor asks the system's resolver, as the window does: "localhost"
// comes through the name service switch, and the address the checks go on
// with is the one the window's own look-up takes first.
TEST(MasterChecksTest, ResolvesTheMasterServerAsTheWindowDoes) {
    // The scripted server is opened and closed inside the block to get a port with nothing behind
    // it. Only the name line and the addresses are checked.
    uint16_t closedPort = 0;
    {
        ScriptedServer closed({}, AF_INET);
        closedPort = closed.port();
    }
    for (const char *host : {"127.0.0.1", "localhost"}) {
        MasterChecks checks;
        // No port is given to probe.
        checks.start({host, closedPort, closedPort}, std::nullopt, now());
        finish(checks);
        ASSERT_TRUE(checks.resolved()) << host;
        const std::vector<CheckLine> lines = checks.lines();
        ASSERT_FALSE(lines.empty());
        // The first line is the name check.
        EXPECT_EQ(lines[0].verdict, Verdict::Ok) << formatCheckLine(lines[0]);
        // Resolves the same query with the blocking look-up, then compares its first address with
        // the first one the checks kept.
        const net::NameAnswer window =
            net::resolveBlocking(masterServerQuery(host, std::to_string(closedPort)));
        ASSERT_TRUE(window.resolved()) << host << ": " << window.error;
        const SocketAddress first = SocketAddress::fromStorage(checks.addresses().front());
        EXPECT_TRUE(first.isLoopback()) << host;
        EXPECT_TRUE(sameHost(first, SocketAddress::fromStorage(window.addresses.front().address)))
            << host << ": " << first.numericHost();
    }
}

// want holds one verdict per line the checks report, in order, and probe is the outcome expected
// from the probe-port step.
struct MasterCase {
    const char *name;
    std::vector<ScriptedServer::Exchange> script;
    std::vector<Verdict> want;
    MasterChecks::Probe probe;
};

class MasterChecksTest : public ::testing::TestWithParam<MasterCase> {};

// One scripted server plays both ports; the steps run one after the other,
// so the script's order is the requests' order.
TEST_P(MasterChecksTest, ReadsEachStepOfTheMasterServer) {
    ScriptedServer server(GetParam().script, AF_INET);
    ASSERT_TRUE(server.listening());
    MasterChecks checks;
    // 5000 is the port to probe, so the script's last exchange must be kProbe.
    checks.start({"127.0.0.1", server.port(), server.port()}, uint16_t{5000}, now());
    finish(checks);
    const std::vector<CheckLine> lines = checks.lines();
    ASSERT_EQ(lines.size(), GetParam().want.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].verdict, GetParam().want[i]) << formatCheckLine(lines[i]);
    // Each case sets the probe outcome separately from the line verdicts.
    EXPECT_EQ(checks.probe(), GetParam().probe);
    // The server must reach the end of its script.
    EXPECT_TRUE(server.waitDone());
}

// The request the checks send for the port 5000 given to start.
const std::string kProbe = "probe-port 5000\r\n";

// "ok" gives Reachable, "no-reply" gives NoReply, and "busy" or "error" gives Unknown. A reply
// that is not an address warns on the second line. A close gives two fails and no probe, and a
// line that never ends fails only the second step, also with no probe.
INSTANTIATE_TEST_SUITE_P(
    Scripts, MasterChecksTest,
    ::testing::Values(MasterCase{"Reachable",
                                 {{"get-ip\r\n", "198.51.100.4\r\n"},
                                  {"get-ip\r\n", "198.51.100.4\r\n"},
                                  {kProbe, "ok\r\n"}},
                                 {Verdict::Ok, Verdict::Ok, Verdict::Ok},
                                 MasterChecks::Probe::Reachable},
                      MasterCase{"NoReply",
                                 {{"get-ip\r\n", "198.51.100.4\r\n"},
                                  {"get-ip\r\n", "198.51.100.4\r\n"},
                                  {kProbe, "no-reply\r\n"}},
                                 {Verdict::Ok, Verdict::Ok, Verdict::Ok},
                                 MasterChecks::Probe::NoReply},
                      MasterCase{"Busy",
                                 {{"get-ip\r\n", "198.51.100.4\r\n"},
                                  {"get-ip\r\n", "198.51.100.4\r\n"},
                                  {kProbe, "busy\r\n"}},
                                 {Verdict::Ok, Verdict::Ok, Verdict::Ok},
                                 MasterChecks::Probe::Unknown},
                      MasterCase{"NotAnAddress",
                                 {{"get-ip\r\n", "hello\r\n"},
                                  {"get-ip\r\n", "hello\r\n"},
                                  {kProbe, "error\r\n"}},
                                 {Verdict::Ok, Verdict::Warn, Verdict::Ok},
                                 MasterChecks::Probe::Unknown},
                      MasterCase{"ClosesWithoutAnswer",
                                 {{"get-ip\r\n", "", ScriptedServer::Delivery::CloseEarly},
                                  {"get-ip\r\n", "", ScriptedServer::Delivery::CloseEarly}},
                                 {Verdict::Ok, Verdict::Fail, Verdict::Fail},
                                 MasterChecks::Probe::NotAsked},
                      MasterCase{"EndlessLine",
                                 {{"get-ip\r\n", "x", ScriptedServer::Delivery::Endless},
                                  {"get-ip\r\n", "198.51.100.4\r\n"}},
                                 {Verdict::Ok, Verdict::Fail, Verdict::Ok},
                                 MasterChecks::Probe::NotAsked}),
    [](const ::testing::TestParamInfo<MasterCase> &info) { return info.param.name; });

// The master server's reply is shown to a person: its control characters
// never reach the terminal or the setup dialog.
TEST(MasterChecksTest, AReplyWithControlCharactersIsShownWithoutThem) {
    // Both get-ip exchanges answer with the same reply containing control bytes.
    ScriptedServer server({{"get-ip\r\n", "\x1b]2;x\x07\x1b[2J\r\n"},
                           {"get-ip\r\n", "\x1b]2;x\x07\x1b[2J\r\n"},
                           {kProbe, "error\r\n"}},
                          AF_INET);
    ASSERT_TRUE(server.listening());
    MasterChecks checks;
    checks.start({"127.0.0.1", server.port(), server.port()}, uint16_t{5000}, now());
    finish(checks);
    std::string shown;
    for (const CheckLine &line : checks.lines())
        shown += formatCheckLine(line) + "\n";
    // Each control byte must show as '?' while the printable characters stay as they were.
    EXPECT_NE(shown.find("?]2;x??[2J"), std::string::npos) << shown;
    for (const char control : {'\x1b', '\x07'})
        EXPECT_EQ(shown.find(control), std::string::npos) << shown;
}

TEST(MasterChecksTest, NameThatDoesNotResolveEndsTheMasterChecks) {
    MasterChecks checks;
    // Never looked up by the resolver: no query leaves the machine.
    checks.start({"brindle.onion", 5555, 5555}, uint16_t{5000}, now());
    finish(checks);
    const std::vector<CheckLine> lines = checks.lines();
    // Only the failing name line is reported; no connection step follows it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].verdict, Verdict::Fail);
    EXPECT_EQ(checks.resolved(), false);
}

// Any descriptor the iteration itself opens is counted in both calls alike, so the comparison
// below is not skewed by it.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The window runs the checks again and again in one process.
TEST(DoctorTest, ClosesEverythingItOpened) {
    ScriptedServer server(
        {{"get-ip\r\n", "198.51.100.4\r\n"}, {"get-ip\r\n", "198.51.100.4\r\n"}, {"", "ok\r\n"}},
        AF_INET);
    ASSERT_TRUE(server.listening());
    DoctorConfig config;
    config.master = {"127.0.0.1", server.port(), server.port()};
    // The port is free, so the listener opens it. The 100 ms watch keeps the run short.
    config.port = freeUdpPort();
    config.watchTime = std::chrono::milliseconds(100);
    // Nothing is asked of this machine's router.
    config.portMapping = false;
    // No capture devices are listed, so no capture is attempted.
    config.listDevices = [](std::vector<CaptureDevice> &devices, std::string *) {
        devices.clear();
        return true;
    };
    // Counted before the Doctor exists, and compared inside the block after it has finished.
    const size_t before = openDescriptors();
    {
        Doctor doctor(config);
        doctor.start(now());
        finish(doctor);
        const std::vector<CheckLine> lines = doctor.lines();
        ASSERT_FALSE(lines.empty());
        // The port line, then the router's, which the setting left out.
        ASSERT_GE(lines.size(), 2u);
        // rfind(prefix, 0) == 0 is a prefix test on the formatted line.
        EXPECT_EQ(formatCheckLine(lines[lines.size() - 2]).rfind("ok\tUDP port", 0), 0u)
            << formatReport(lines);
        EXPECT_EQ(formatCheckLine(lines.back()).rfind("ok\trouter port mapping\tnot tried", 0), 0u)
            << formatReport(lines);
        // The server's thread closes its side of the last connection on its
        // own time; counted once it has.
        EXPECT_TRUE(server.waitDone());
        EXPECT_EQ(openDescriptors(), before);
    }
}

// On a busy machine the running Brindle that holds the port may answer the
// loopback PING only after the master server's checks are through; the
// doctor must still wait for that answer.
TEST(DoctorTest, HolderThatAnswersAfterTheMasterChecksIsStillSeenAsBrindle) {
    ScriptedServer server({{"get-ip\r\n", "198.51.100.4\r\n"}, {"get-ip\r\n", "198.51.100.4\r\n"}},
                          AF_INET);
    ASSERT_TRUE(server.listening());
    // The holder stays silent until the master lines are in.
    UdpTestSocket holder("0.0.0.0");
    ASSERT_TRUE(holder.isOpen());
    DoctorConfig config;
    config.master = {"127.0.0.1", server.port(), server.port()};
    config.port = holder.port();
    config.watchTime = std::chrono::milliseconds(100);
    config.portMapping = false;
    config.listDevices = [](std::vector<CaptureDevice> &devices, std::string *) {
        devices.clear();
        return true;
    };
    Doctor doctor(config);
    doctor.start(now());
    const std::string lastMasterLine = "master server UDP port " + server.portText();
    const auto masterDone = [&] {
        for (const CheckLine &line : doctor.lines()) {
            if (line.name == lastMasterLine)
                return true;
        }
        return false;
    };
    // Steps the doctor in 10 ms polls until the last master line appears. The cap is half of
    // kHolderWait, so the PONG below still falls inside the doctor's wait.
    const auto cap = now() + kHolderWait / 2;
    while (!masterDone() && !doctor.finished() && now() < cap)
        net::runOnce(doctor, std::chrono::milliseconds(10), steadyClock());
    ASSERT_TRUE(masterDone()) << formatReport(doctor.lines());

    // Picks up the PING the doctor sent earlier, then answers it at its source port.
    const std::optional<UdpTestSocket::Datagram> ping = holder.receive();
    ASSERT_TRUE(ping.has_value());
    ASSERT_TRUE(holder.sendTo("PONG", "127.0.0.1", ping->sourcePort()));
    finish(doctor);
    const std::string report = formatReport(doctor.lines());
    // The late answer must still make the port a "warn" held by a running Brindle.
    EXPECT_NE(report.find("warn\tUDP port " + std::to_string(holder.port()) +
                          "\ta running Brindle holds port"),
              std::string::npos)
        << report;
}

}  // namespace
}  // namespace brindle::doctor

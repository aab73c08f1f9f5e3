// "brindle-relay doctor" as a person runs it, on a machine built from
// namespaces: consoles simulated on veth LANs, a real brindle-master on the
// machine's loopback (or a scripted one, or none), a firewall that drops the
// probed port, an unprivileged user, and a running relay holding the port.

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "doctor_site.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/privilege.h"
#include "support/scratch_directory.h"
#include "support/scripted_server.h"
#include "support/staged_programs.h"
#include "support/udp_test_socket.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;

// Each program path comes from a build definition, so the tests run the binaries that were just
// built; the no-root case below runs staged copies instead.
constexpr char kRelay[] = BRINDLE_RELAY_PROGRAM;
constexpr char kMaster[] = BRINDLE_MASTER_PROGRAM;
constexpr char kLinksim[] = BRINDLE_LINKSIM_PROGRAM;
constexpr char kCaptureHelper[] = BRINDLE_CAPTURE_PROGRAM;
// The simulated console sends from this source address. The first test expects it in lan1's
// finding and not in lan2's, which shows that frames are reported only on the device they arrived
// on.
constexpr char kConsoleMac[] = "00:50:F2:AA:BB:01";
// The doctor's own default, which nothing else holds in a fresh namespace.
constexpr uint16_t kProbedPort = 5000;
// A doctor run: the watch, the master server's 2 s wait and start-up.
constexpr milliseconds kDoctorCap{20000};
// This is how long startMaster polls the master's error log for its bound ports before it fails
// the test.
constexpr milliseconds kStartCap{5000};

// One parsed report line without its check name. The check name is the key in Report::lines.
struct Finding {
    std::string verdict;
    std::string text;  // what was found, and the remedy
};

// The doctor's exit status, raw output and findings keyed by check name. A default Report, which
// runDoctor returns when the doctor could not start, has no status and no lines.
struct Report {
    std::optional<int> status;
    std::string out;
    std::string err;
    // A check name that appears twice keeps its last line, because each parsed line assigns over
    // the earlier one.
    std::map<std::string, Finding> lines;

    bool has(const std::string &check) const { return lines.count(check) != 0; }
    // An absent check reads as "(missing)" instead of throwing from at(), so a lost line fails
    // EXPECT_EQ with a readable value.
    std::string verdict(const std::string &check) const {
        return has(check) ? lines.at(check).verdict : "(missing)";
    }
    std::string text(const std::string &check) const {
        return has(check) ? lines.at(check).text : std::string();
    }
};

// Waits up to kDoctorCap for the doctor, then splits stdout into lines of the form verdict TAB
// check TAB text. For example, "warn\tdevice lan2\tno system-link frames" gives key "device lan2",
// verdict "warn" and that text. Tabs after the second stay in the text.
Report readReport(ChildProcess &doctor) {
    Report report;
    report.status = doctor.wait(kDoctorCap);
    report.out = doctor.output();
    report.err = doctor.errors();
    std::istringstream stream(report.out);
    for (std::string line; std::getline(stream, line);) {
        const size_t first = line.find('\t');
        // When first is npos, first + 1 wraps to zero, but the test below skips that line anyway.
        const size_t second = line.find('\t', first + 1);
        // Lines with fewer than two tabs, such as free-form output, are not findings and are left
        // out of lines.
        if (first == std::string::npos || second == std::string::npos)
            continue;
        report.lines[line.substr(first + 1, second - first - 1)] = {line.substr(0, first),
                                                                    line.substr(second + 1)};
    }
    return report;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Returns the first executable ip in the usual system directories, or the bare name "ip" when none
// is found.
std::string ipProgram() {
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return "ip";
}

// The check name the doctor prints for the port probe, for example "UDP port 5000" for the default
// port.
std::string udpPortCheck(uint16_t port = kProbedPort) {
    return "UDP port " + std::to_string(port);
}

class DoctorCliTest : public ::testing::Test {
protected:
    // Root is needed to build namespaces. The tests below expect the site to give the machine
    // devices lan1 and lan2, with console namespace 1 behind lan1.
    void SetUp() override {
        BRINDLE_REQUIRE_ROOT();
        ASSERT_TRUE(directory_.isValid());
        // The unprivileged user must reach the working directory.
        ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);
        std::string error;
        // The 2 is the console count; a failure to build the site skips or fails the test with the
        // builder's error.
        site_ = DoctorSite::create(2, error);
        if (!site_)
            BRINDLE_SKIP_OR_FAIL("cannot build the doctor's namespaces: " + error);
    }

    // Starts a real master on the machine's loopback with port 0 for TCP and UDP, so each socket
    // gets a free port. It then parses those ports from the master's error log. A FAIL here
    // returns only from this helper.
    void startMaster() {
        ChildOptions options;
        options.argv = {kMaster,
                        "--bind",
                        "127.0.0.1",
                        "--tcp-port",
                        "0",
                        "--udp-port",
                        "0",
                        "--state-file",
                        directory_.file("master.state")};
        options.networkNamespace = site_->machine();
        options.errorFile = directory_.file("master.log");
        std::string error;
        master_ = ChildProcess::start(options, error);
        ASSERT_TRUE(master_) << error;
        // Polls every 20 ms. It needs both keys and a newline after the UDP one, so stoi never
        // reads a number that is only half written.
        const auto end = std::chrono::steady_clock::now() + kStartCap;
        std::string log;
        while (std::chrono::steady_clock::now() < end) {
            log = master_->errors();
            const size_t ready = log.find("tcp-port=");
            const size_t udp = log.find("udp-port=");
            if (ready != std::string::npos && udp != std::string::npos &&
                log.find('\n', udp) != std::string::npos) {
                // 9 is the length of both "tcp-port=" and "udp-port=". For "tcp-port=41234
                // udp-port=41235\n", stoi reads 41234 and 41235.
                masterTcp_ = std::stoi(log.substr(ready + 9));
                masterUdp_ = std::stoi(log.substr(udp + 9));
                return;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        FAIL() << "the master server did not get ready: " << log;
    }

    // Points the relay at the ports found by startMaster, or at the ones a test set directly
    // without starting a master.
    std::vector<std::string> masterOptions() const {
        return {"--master",     "127.0.0.1",
                "--master-tcp", std::to_string(masterTcp_),
                "--master-udp", std::to_string(masterUdp_)};
    }

    // Starts the doctor on the machine, watching for seconds.
    std::unique_ptr<ChildProcess> startDoctor(const char *seconds, bool asNobody = false,
                                              std::vector<std::string> extra = {}) {
        // The argv is built in order: ip netns exec NS, then optionally setpriv, then relay doctor
        // --seconds N, then master options, then extras.
        ChildOptions options;
        // Through "ip netns exec", which also shows the namespace's own
        // devices under /sys, where the doctor tells Ethernet from the rest.
        options.argv = {ipProgram(), "netns", "exec", site_->machine()};
        std::string relay = kRelay;
        // setpriv runs inside "ip netns exec", so the namespace is entered with root rights before
        // the uid, gid, groups and inheritable capabilities are dropped.
        if (asNobody) {
            // That user may not be able to enter the build tree: it runs a
            // copy of the relay with the helper beside it, as installed.
            if (!staged_)
                staged_ = std::make_unique<StagedPrograms>(
                    std::vector<std::string>{kRelay, kCaptureHelper});
            // EXPECT rather than ASSERT, because this helper returns a value; a null result tells
            // the caller the start failed.
            EXPECT_TRUE(staged_->isValid()) << staged_->error();
            if (!staged_->isValid())
                return nullptr;
            relay = staged_->copyOf(kRelay);
            const passwd *nobody = ::getpwnam("nobody");
            EXPECT_NE(nobody, nullptr);
            if (nobody == nullptr)
                return nullptr;
            options.argv.insert(
                options.argv.end(),
                {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                 "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--inh-caps=-all"});
        }
        options.argv.insert(options.argv.end(), {relay, "doctor", "--seconds", seconds});
        for (const std::string &option : masterOptions())
            options.argv.push_back(option);
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        // The working directory is the scratch directory, made reachable for nobody in SetUp.
        // Stdout and stderr go to files there.
        options.workingDirectory = directory_.path();
        options.outputFile = directory_.file("doctor.out");
        options.errorFile = directory_.file("doctor.err");
        std::string error;
        std::unique_ptr<ChildProcess> doctor = ChildProcess::start(options, error);
        EXPECT_TRUE(doctor) << error;
        return doctor;
    }

    // When start fails, this returns an empty Report: status stays empty and every verdict reads
    // "(missing)".
    Report runDoctor(const char *seconds, bool asNobody = false) {
        std::unique_ptr<ChildProcess> doctor = startDoctor(seconds, asNobody);
        if (!doctor)
            return {};
        return readReport(*doctor);
    }

    ScratchDirectory directory_;
    std::unique_ptr<StagedPrograms> staged_;
    std::unique_ptr<DoctorSite> site_;
    std::unique_ptr<ChildProcess> master_;
    // These stay 0 until startMaster runs or a test sets them itself.
    int masterTcp_ = 0;
    int masterUdp_ = 0;
};

// The doctor starts first with a 3 s watch. The console then sends 150 frames at 75 per second,
// which takes about 2 s and so fits inside the watch.
TEST_F(DoctorCliTest, ConsolesShowOnTheDeviceTheySendOnAndNowhereElse) {
    startMaster();
    std::unique_ptr<ChildProcess> doctor = startDoctor("3");
    ASSERT_TRUE(doctor);
    ChildOptions console;
    console.argv = {kLinksim, "--send", kConsoleEnd, "--count",      "150",      "--rate",
                    "75",     "--size", "300",       "--source-mac", kConsoleMac};
    // Namespace 1 sits behind lan1, so frames must appear on lan1 only.
    console.networkNamespace = site_->consoleNamespace(1);
    // runChild waits for the console to exit with 0 before the doctor's report is read.
    EXPECT_EQ(runChild(console, kDoctorCap), std::optional<int>(0));
    const Report report = readReport(*doctor);

    // Exit 0 here means no check failed. The following lines pin the verdict of each check.
    ASSERT_EQ(report.status, std::optional<int>(0)) << report.out << report.err;
    EXPECT_EQ(report.verdict("capture permission"), "ok") << report.out;
    EXPECT_EQ(report.verdict("device lan1"), "ok") << report.out;
    EXPECT_TRUE(contains(report.text("device lan1"), kConsoleMac)) << report.out;
    EXPECT_EQ(report.verdict("device lan2"), "warn") << report.out;
    EXPECT_TRUE(contains(report.text("device lan2"), "no system-link frames")) << report.out;
    EXPECT_FALSE(contains(report.text("device lan2"), kConsoleMac)) << report.out;
    EXPECT_EQ(report.verdict("master server name"), "ok") << report.out;
    // The TCP and UDP check names carry the ports that startMaster parsed.
    EXPECT_EQ(report.verdict("master server TCP port " + std::to_string(masterTcp_)), "ok")
        << report.out;
    EXPECT_TRUE(
        contains(report.text("master server TCP port " + std::to_string(masterTcp_)), "127.0.0.1"))
        << report.out;
    EXPECT_EQ(report.verdict("master server UDP port " + std::to_string(masterUdp_)), "ok")
        << report.out;
    EXPECT_EQ(report.verdict(udpPortCheck()), "ok") << report.out;
}

// No console sends during the 1 s watch, so both devices get "warn" with the system-link menu hint
// instead of failing.
TEST_F(DoctorCliTest, WithoutConsolesEveryDeviceHintsAtTheSystemLinkMenu) {
    startMaster();
    const Report report = runDoctor("1");
    ASSERT_EQ(report.status, std::optional<int>(0)) << report.out << report.err;
    for (const char *device : {"device lan1", "device lan2"}) {
        EXPECT_EQ(report.verdict(device), "warn") << report.out;
        EXPECT_TRUE(contains(report.text(device), "system-link menu")) << report.out;
    }
}

TEST_F(DoctorCliTest, IfbDevicesAreNotListed) {
    // Shaping set-ups add ifb devices beside the real card; no console can
    // sit behind one.
    std::string error;
    // Both ifb devices are created and brought up in the machine's namespace before the doctor
    // runs, so only the device filter can keep them out.
    for (const char *device : {"ifb0", "ifb1"}) {
        ASSERT_TRUE(
            runChecked({"ip", "-n", site_->machine(), "link", "add", device, "type", "ifb"}, error))
            << error;
        ASSERT_TRUE(runChecked({"ip", "-n", site_->machine(), "link", "set", device, "up"}, error))
            << error;
    }
    startMaster();
    const Report report = runDoctor("1");
    ASSERT_EQ(report.status, std::optional<int>(0)) << report.out << report.err;
    EXPECT_TRUE(report.has("device lan1")) << report.out;
    EXPECT_FALSE(report.has("device ifb0")) << report.out;
    EXPECT_FALSE(report.has("device ifb1")) << report.out;
}

// Runs as nobody through a staged copy. Without capture rights the doctor exits with 1.
TEST_F(DoctorCliTest, UserWithoutCaptureRightsIsToldTheCommandThatFixesIt) {
    startMaster();
    const Report report = runDoctor("1", true);
    ASSERT_EQ(report.status, std::optional<int>(1)) << report.out << report.err;
    EXPECT_EQ(report.verdict("capture permission"), "fail") << report.out;
    // The fix is the helper's own file capabilities, never the relay's: the
    // helper beside the relay that ran.
    EXPECT_TRUE(
        contains(report.text("capture permission"),
                 "sudo setcap cap_net_raw,cap_net_admin=ep " + staged_->copyOf(kCaptureHelper)))
        << report.out;
    // The remedy must not name the relay binary that ran.
    EXPECT_FALSE(contains(report.text("capture permission"), staged_->copyOf(kRelay)))
        << report.out;
    // The rest of the checks still run for that user.
    EXPECT_FALSE(report.has("device lan1")) << report.out;
    EXPECT_EQ(report.verdict(udpPortCheck()), "ok") << report.out;
}

// The site's firewall drops UDP to the probed port, so the master's probe gets nothing back. The
// doctor fails the port check and exits with 1.
TEST_F(DoctorCliTest, PortClosedToTheOutsideFailsWithWhatToForward) {
    std::string error;
    ASSERT_TRUE(site_->dropUdpTo(kProbedPort, error)) << error;
    startMaster();
    const Report report = runDoctor("1");
    ASSERT_EQ(report.status, std::optional<int>(1)) << report.out << report.err;
    EXPECT_EQ(report.verdict(udpPortCheck()), "fail") << report.out;
    EXPECT_TRUE(contains(report.text(udpPortCheck()), "forward UDP port 5000")) << report.out;
    // The name check still passes, which shows the failure is limited to the port.
    EXPECT_EQ(report.verdict("master server name"), "ok") << report.out;
}

TEST_F(DoctorCliTest, MasterServerDownFailsItsChecksAndLeavesThePortUnknown) {
    // Nothing listens in a fresh namespace.
    masterTcp_ = 5555;
    masterUdp_ = 5556;
    const Report report = runDoctor("1");
    // The TCP and UDP checks fail and exit is 1. The port cannot be judged without a master, so it
    // is "warn" and "unknown", not "fail".
    ASSERT_EQ(report.status, std::optional<int>(1)) << report.out << report.err;
    EXPECT_EQ(report.verdict("master server name"), "ok") << report.out;
    EXPECT_EQ(report.verdict("master server TCP port 5555"), "fail") << report.out;
    EXPECT_EQ(report.verdict("master server UDP port 5556"), "fail") << report.out;
    EXPECT_EQ(report.verdict(udpPortCheck()), "warn") << report.out;
    EXPECT_TRUE(contains(report.text(udpPortCheck()), "unknown")) << report.out;
}

// A master server from before the port probe answers "error" or just closes.
struct OldMasterCase {
    // name becomes the test-name suffix. delivery and reply set how the scripted server answers
    // the probe-port request.
    const char *name;
    support::ScriptedServer::Delivery delivery;
    const char *reply;
};

// Combines the namespace fixture with one OldMasterCase per instance.
class DoctorOldMasterTest : public DoctorCliTest,
                            public ::testing::WithParamInterface<OldMasterCase> {};

TEST_P(DoctorOldMasterTest, PortIsUnknownNotFailed) {
    using support::ScriptedServer;
    const std::string probe = "probe-port " + std::to_string(kProbedPort) + "\r\n";
    std::unique_ptr<ScriptedServer> server;
    // Built inside the machine's namespace so the server's socket lives where the doctor runs.
    ASSERT_TRUE(runInNamespace(site_->machine(), [&] {
        server = std::make_unique<ScriptedServer>(
            std::vector<ScriptedServer::Exchange>{{"get-ip\r\n", "203.0.113.9\r\n"},
                                                  {"get-ip\r\n", "203.0.113.9\r\n"},
                                                  {probe, GetParam().reply, GetParam().delivery}},
            AF_INET);
    }));
    ASSERT_TRUE(server && server->listening());
    // Both master ports point at this one server, so the script's exchanges are met in the order
    // the doctor's steps send them.
    masterTcp_ = masterUdp_ = server->port();
    const Report report = runDoctor("1");
    // An unknown port is only a warning, so the doctor exits with 0.
    ASSERT_EQ(report.status, std::optional<int>(0)) << report.out << report.err;
    // This shows every scripted exchange arrived as written, including the probe.
    EXPECT_TRUE(server->allMatched());
    const std::string tcp = "master server TCP port " + std::to_string(masterTcp_);
    EXPECT_EQ(report.verdict(tcp), "ok") << report.out;
    EXPECT_TRUE(contains(report.text(tcp), "203.0.113.9")) << report.out;
    EXPECT_EQ(report.verdict(udpPortCheck()), "warn") << report.out;
    EXPECT_TRUE(contains(report.text(udpPortCheck()), "unknown: the master server does not offer"))
        << report.out;
}

// Two replies: a whole "error" line, and a close with no reply. The names give the instances Error
// and Closed.
INSTANTIATE_TEST_SUITE_P(
    Replies, DoctorOldMasterTest,
    ::testing::Values(OldMasterCase{"Error", support::ScriptedServer::Delivery::Whole, "error\r\n"},
                      OldMasterCase{"Closed", support::ScriptedServer::Delivery::CloseEarly, ""}),
    [](const ::testing::TestParamInfo<OldMasterCase> &info) { return info.param.name; });

TEST_F(DoctorCliTest, PortHeldByARunningRelayIsSkippedNotFailed) {
    startMaster();
    ChildOptions options;
    // Runs the relay as host with interface "none", so it takes the port without capturing.
    options.argv = {kRelay, "host", "--interface", "none"};
    for (const std::string &option : masterOptions())
        options.argv.push_back(option);
    options.networkNamespace = site_->machine();
    options.workingDirectory = directory_.path();
    options.outputFile = directory_.file("relay.out");
    std::string error;
    std::unique_ptr<ChildProcess> relay = ChildProcess::start(options, error);
    ASSERT_TRUE(relay) << error;
    // Hosting, so its socket holds the port ("Connecting..." comes before).
    ASSERT_TRUE(relay->waitForOutput("Remote packets: No activity")) << relay->output();

    // The doctor asks the holder and gets an answer, so the port is "warn", not "fail", and the
    // exit is 0.
    const Report report = runDoctor("1");
    ASSERT_EQ(report.status, std::optional<int>(0)) << report.out << report.err;
    EXPECT_EQ(report.verdict(udpPortCheck()), "warn") << report.out;
    EXPECT_TRUE(contains(report.text(udpPortCheck()), "a running Brindle holds port 5000"))
        << report.out;
    // The relay must still run after the probe.
    EXPECT_TRUE(relay->running());
}

TEST_F(DoctorCliTest, PortHeldByAnotherProgramFails) {
    startMaster();
    std::unique_ptr<UdpTestSocket> holder;
    ASSERT_TRUE(runInNamespace(site_->machine(), [&] {
        // A plain socket holds port 5000 in the machine's namespace and never answers the doctor's
        // ping, so the holder counts as another program.
        holder = std::make_unique<UdpTestSocket>("0.0.0.0", kProbedPort);
    }));
    ASSERT_TRUE(holder && holder->isOpen());
    const Report report = runDoctor("1");
    // The port check fails and the exit is 1.
    ASSERT_EQ(report.status, std::optional<int>(1)) << report.out << report.err;
    EXPECT_EQ(report.verdict(udpPortCheck()), "fail") << report.out;
    EXPECT_TRUE(contains(report.text(udpPortCheck()), "in use by another program")) << report.out;
}

}  // namespace
}  // namespace brindle::test

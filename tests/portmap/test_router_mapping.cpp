// brindle-relay hosting behind a home router built from namespaces, with
// Debian's miniupnpd as the router's UPnP IGD and NAT-PMP server and
// nftables doing its NAT: the port opens by either protocol, a client from
// outside joins through it, it is renewed, removed on Stop and SIGTERM (also
// while the master server is still asked which address it sees), never
// taken from another machine, and a NAT in front of the router is called
// out.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "mapper_loop.h"
#include "portmap/port_mapper.h"
#include "router_site.h"
#include "support/child_process.h"
#include "support/linksim_result.h"
#include "support/netns.h"
#include "support/privilege.h"
#include "support/silent_master.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;

constexpr char kRelay[] = BRINDLE_RELAY_PROGRAM;
constexpr char kMaster[] = BRINDLE_MASTER_PROGRAM;
constexpr char kLinksim[] = BRINDLE_LINKSIM_PROGRAM;
constexpr uint16_t kPort = 5000;
constexpr char kPortText[] = "5000";
constexpr milliseconds kStartCap{5000};
// NAT-PMP's tries, then the UPnP discovery's wait, with room to spare.
constexpr milliseconds kMappingCap{10000};
// How soon a mapping must be gone from the router once the run ends.
constexpr milliseconds kRemovalCap{2000};
// Hosting starts without waiting for the router: well under one NAT-PMP
// try or the discovery's wait.
constexpr milliseconds kHostingStartCap{1000};

// The first "Port mapping: " line printed, or empty.
std::string mappingLine(const std::string &output, size_t nth = 0) {
    size_t at = 0;
    for (size_t i = 0;; ++i) {
        at = output.find("Port mapping: ", at);
        if (at == std::string::npos)
            return std::string();
        if (i == nth)
            return output.substr(at, output.find('\n', at) - at);
        ++at;
    }
}

class RouterMappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRINDLE_REQUIRE_ROOT();
        if (!std::filesystem::exists("/usr/sbin/miniupnpd"))
            BRINDLE_SKIP_OR_FAIL("needs miniupnpd from the miniupnpd-nftables package");
    }

    void build(const RouterOptions &options = RouterOptions()) {
        std::string error;
        site_ = RouterSite::create(options, error);
        ASSERT_TRUE(site_) << error;
    }

    void startRouter(const MiniupnpdOptions &options) {
        std::string error;
        ASSERT_TRUE(site_->startMiniupnpd(options, error)) << error;
    }

    std::unique_ptr<ChildProcess> start(const std::string &ns, std::vector<std::string> argv,
                                        const std::string &name) {
        ChildOptions options;
        options.argv = std::move(argv);
        options.networkNamespace = ns;
        options.workingDirectory = site_->files().path();
        options.outputFile = site_->files().file(name + ".out");
        options.errorFile = site_->files().file(name + ".err");
        std::string error;
        std::unique_ptr<ChildProcess> child = ChildProcess::start(options, error);
        EXPECT_TRUE(child) << error;
        return child;
    }

    // brindle-relay hosting on the host machine; the master server named
    // answers nothing unless a test starts one there.
    std::unique_ptr<ChildProcess> startHost(std::vector<std::string> extra = {},
                                            const std::string &name = "host",
                                            const std::string &master = "127.0.0.1") {
        std::vector<std::string> argv = {kRelay, "host",       "--port",      kPortText, "--master",
                                         master, "--settings", name + ".ini", "--nick",  name};
        if (std::find(extra.begin(), extra.end(), "--interface") == extra.end())
            argv.insert(argv.end(), {"--interface", "none"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return start(site_->host(), argv, name);
    }

    std::string waitForMapping(ChildProcess &relay, size_t nth = 0) {
        std::string line;
        waitFor(
            [&] {
                line = mappingLine(relay.output(), nth);
                return !line.empty();
            },
            kMappingCap);
        return line;
    }

    std::unique_ptr<RouterSite> site_;
};

struct ProtocolCase {
    const char *name;
    bool natpmp;
    bool upnp;
    const char *opened;
    int stopSignal;
};

class RouterProtocolTest : public RouterMappingTest,
                           public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(RouterProtocolTest, OpensThePortAndRemovesItWithinTwoSecondsOfTheEnd) {
    const ProtocolCase &c = GetParam();
    build();
    startRouter({c.natpmp, c.upnp});
    std::unique_ptr<ChildProcess> host = startHost();
    ASSERT_TRUE(host);
    const std::string line = waitForMapping(*host);
    EXPECT_NE(line.find(std::string("Port mapping: opened by ") + c.opened + ": outside address " +
                        kRouterOutside + ", UDP port " + kPortText + " to " + kHostAddress),
              std::string::npos)
        << line << "\n"
        << site_->miniupnpdLog();
    ASSERT_TRUE(site_->forwards(kPort)) << site_->redirectRules();
    ASSERT_TRUE(host->sendSignal(c.stopSignal));
    EXPECT_TRUE(waitFor([&] { return !site_->forwards(kPort); }, kRemovalCap))
        << site_->redirectRules();
    EXPECT_EQ(host->wait(), 0) << host->errors();
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, RouterProtocolTest,
    ::testing::Values(ProtocolCase{"UpnpOnlyStop", false, true, "UPnP IGD", SIGINT},
                      ProtocolCase{"UpnpOnlySigterm", false, true, "UPnP IGD", SIGTERM},
                      ProtocolCase{"NatPmpOnlyStop", true, false, "NAT-PMP", SIGINT},
                      ProtocolCase{"NatPmpOnlySigterm", true, false, "NAT-PMP", SIGTERM}),
    [](const ::testing::TestParamInfo<ProtocolCase> &info) { return info.param.name; });

TEST_F(RouterMappingTest, WithoutAnyAnswerHostingStartsAtOnceAndTheLineSaysToForwardByHand) {
    build();
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<ChildProcess> host = startHost();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForOutput("Remote packets: No activity\n", kStartCap));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHostingStartCap);
    const std::string line = waitForMapping(*host);
    EXPECT_NE(line.find(std::string("no answer from the router (NAT-PMP, UPnP IGD): forward UDP ") +
                        kPortText + " to this machine's address by hand"),
              std::string::npos)
        << host->output();
    // Still hosting, and ends as a run does.
    EXPECT_TRUE(host->running());
    ASSERT_TRUE(host->sendSignal(SIGTERM));
    EXPECT_EQ(host->wait(), 0) << host->errors();
}

TEST_F(RouterMappingTest, AClientOutsideJoinsThroughTheRouterAndFramesPassBothWays) {
    build();
    startRouter({});
    std::unique_ptr<ChildProcess> host = startHost({"--interface", "udp:9968"});
    ASSERT_TRUE(host);
    ASSERT_NE(waitForMapping(*host).find("opened by"), std::string::npos) << host->output();
    std::unique_ptr<ChildProcess> client =
        start(site_->outside(),
              {kRelay, "connect", kRouterOutside, "--port", kPortText, "--interface", "udp:9968",
               "--master", "127.0.0.1", "--settings", "client.ini", "--nick", "client"},
              "client");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForOutput("Remote packets: No activity\n", kStartCap))
        << client->output() << client->errors();

    struct Side {
        std::string ns;
        std::string mac;
        std::string name;
    };
    const Side sides[] = {{site_->host(), "00:50:F2:27:00:01", "inside"},
                          {site_->outside(), "00:50:F2:27:00:02", "outside"}};
    std::vector<std::unique_ptr<ChildProcess>> receivers, senders;
    for (int i = 0; i < 2; ++i) {
        receivers.push_back(
            start(sides[i].ns,
                  {kLinksim, "--receive", "udp:9970,peer=127.0.0.1:9968", "--source-mac",
                   sides[i].mac, "--run-id", std::to_string(2701 + (1 - i)), "--timeout-ms", "6000",
                   "--linger-ms", "1500"},
                  sides[i].name + "-receiver"));
    }
    // Receivers announce themselves before the frames start.
    std::this_thread::sleep_for(milliseconds(1500));
    for (int i = 0; i < 2; ++i) {
        const std::string emulator = "udp:9971,peer=127.0.0.1:9968";
        senders.push_back(start(sides[i].ns,
                                {kLinksim, "--send", emulator, "--receive", emulator,
                                 "--source-mac", sides[i].mac, "--run-id", std::to_string(2701 + i),
                                 "--count", "20", "--rate", "100", "--linger-ms", "500"},
                                sides[i].name + "-sender"));
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(senders[i]->wait(milliseconds(10000)), 0) << senders[i]->errors();
        EXPECT_EQ(receivers[i]->wait(milliseconds(12000)), 0) << receivers[i]->errors();
        EXPECT_EQ(linksimResult(receivers[i]->output())["received"], "20")
            << sides[i].name << " receiving: " << receivers[i]->output();
    }
}

TEST_F(RouterMappingTest, SigtermWhileTheMasterServerIsAskedRemovesTheMappingAtOnce) {
    build();
    startRouter({false, true});
    // On the host machine: a master server that takes the request for this
    // machine's address and never answers it.
    std::unique_ptr<SilentMaster> master;
    ASSERT_TRUE(runInNamespace(site_->host(), [&] { master = std::make_unique<SilentMaster>(); }));
    ASSERT_NE(master->port(), 0);
    std::unique_ptr<ChildProcess> host =
        startHost({"--master-tcp", std::to_string(master->port())});
    ASSERT_TRUE(host);
    // Asked as soon as the mapping stands, for the outside address is public.
    ASSERT_NE(waitForMapping(*host).find("opened by UPnP IGD"), std::string::npos)
        << host->output();
    ASSERT_TRUE(host->sendSignal(SIGTERM));
    EXPECT_TRUE(waitFor([&] { return !site_->forwards(kPort); }, kRemovalCap))
        << site_->redirectRules();
    EXPECT_EQ(host->wait(), 0) << host->errors();
}

// The mapper itself, hosting again at once after Stop: the new mapping is
// asked for only once the last run's removal is through, so the router
// keeps it.
TEST_F(RouterMappingTest, HostingAgainAtOnceAfterStopKeepsTheNewNatPmpForwarding) {
    build();
    startRouter({true, false});
    portmap::RetiredWorkers retired;
    std::vector<portmap::MappingEvent> first, second;
    bool earlierEnded = false;
    bool forwardedWhileHosting = false;
    ASSERT_TRUE(runOnThisThreadIn(site_->host(), [&] {
        portmap::PortMapConfig config;
        config.port = kPort;
        config.retired = &retired;
        {
            portmap::PortMapper mapper(config);
            mapper.start(std::chrono::steady_clock::now());
            driveMapper(
                mapper, first, [&] { return !first.empty(); }, kMappingCap);
        }
        portmap::PortMapper mapper(config);
        mapper.start(std::chrono::steady_clock::now());
        driveMapper(
            mapper, second, [&] { return !second.empty(); }, kMappingCap);
        earlierEnded = retired.waitForAll(kRemovalCap);
        forwardedWhileHosting = site_->forwards(kPort);
    }));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().state, portmap::MappingState::Opened) << first.front().note;
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front().state, portmap::MappingState::Opened) << second.front().note;
    EXPECT_TRUE(earlierEnded);
    EXPECT_TRUE(forwardedWhileHosting) << "the last run's removal took the new forwarding along\n"
                                       << site_->miniupnpdLog();
}

struct RenewalCase {
    const char *name;
    bool natpmp;
    bool upnp;
    // What the router logs for each request that makes or renews it.
    const char *request;
};

class RouterRenewalTest : public RouterMappingTest,
                          public ::testing::WithParamInterface<RenewalCase> {};

// The mapper itself, with a lease of a few seconds (hosting asks for an
// hour), driven by a poll loop of its own on the host machine.
TEST_P(RouterRenewalTest, RenewsAtHalfTheLeaseSoTheForwardingOutlivesIt) {
    const RenewalCase &c = GetParam();
    build();
    // NAT-PMP raises lifetimes below min_lifetime, 120 s by default.
    startRouter({c.natpmp, c.upnp, true, 1, 0});
    constexpr std::chrono::seconds kLease{2};
    std::vector<portmap::MappingEvent> events;
    bool forwardedAtTheEnd = false;
    // On this very thread: the library finds its gateway in /proc/self/net,
    // which follows the process's first thread.
    ASSERT_TRUE(runOnThisThreadIn(site_->host(), [&] {
        portmap::PortMapConfig config;
        config.port = kPort;
        config.lease = kLease;
        portmap::PortMapper mapper(config);
        mapper.start(std::chrono::steady_clock::now());
        // Three leases: without renewals the router lets it go.
        driveMapper(
            mapper, events, [] { return false; },
            std::chrono::duration_cast<milliseconds>(kLease * 3));
        // On each NAT-PMP renewal the router deletes its rule and adds it
        // again; on a busy machine a listing can fall between the two. The
        // mapper goes on meanwhile.
        driveMapper(
            mapper, events,
            [&] {
                forwardedAtTheEnd = site_->forwards(kPort);
                return forwardedAtTheEnd;
            },
            milliseconds(kLease) / 4);
    }));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().state, portmap::MappingState::Opened) << events.front().note;
    EXPECT_EQ(events.front().lifetime, kLease);
    EXPECT_TRUE(forwardedAtTheEnd) << site_->miniupnpdLog();
    const std::string log = site_->miniupnpdLog();
    size_t requests = 0;
    for (size_t at = log.find(c.request); at != std::string::npos; at = log.find(c.request, at + 1))
        ++requests;
    // The first, then one every second.
    EXPECT_GE(requests, 4u) << log;
    // The mapper's end removed it.
    EXPECT_FALSE(site_->forwards(kPort)) << site_->redirectRules() << log;
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, RouterRenewalTest,
    ::testing::Values(RenewalCase{"NatPmp", true, false, "NAT-PMP port mapping request : 5000->"},
                      RenewalCase{"Upnp", false, true, "AddPortMapping: ext port 5000 to"}),
    [](const ::testing::TestParamInfo<RenewalCase> &info) { return info.param.name; });

TEST_F(RouterMappingTest, AMappingAnotherMachineHoldsIsReportedAndLeftAsItIs) {
    RouterOptions options;
    options.secondLanAddress = true;
    build(options);
    // Without secure mode the router takes any LAN address as the target,
    // so the other machine's relay and ours can share the host namespace.
    startRouter({false, true, false});
    std::unique_ptr<ChildProcess> other = startHost({"--bind", kSecondLanAddress}, "other");
    ASSERT_TRUE(other);
    ASSERT_NE(waitForMapping(*other).find(std::string("to ") + kSecondLanAddress),
              std::string::npos)
        << other->output();
    std::unique_ptr<ChildProcess> host = startHost({"--bind", kHostAddress});
    ASSERT_TRUE(host);
    const std::string line = waitForMapping(*host);
    EXPECT_NE(line.find(std::string("refused by the router (UPnP IGD): UDP port ") + kPortText +
                        " is already forwarded to " + kSecondLanAddress),
              std::string::npos)
        << line;
    const std::string rules = site_->redirectRules();
    EXPECT_NE(rules.find(std::string("dnat ip to ") + kSecondLanAddress + ":" + kPortText),
              std::string::npos)
        << rules;
    EXPECT_EQ(rules.find(std::string("dnat ip to ") + kHostAddress), std::string::npos) << rules;
    // The run that was refused removes nothing on its way out.
    ASSERT_TRUE(host->sendSignal(SIGTERM));
    EXPECT_EQ(host->wait(), 0);
    EXPECT_TRUE(site_->forwards(kPort)) << site_->redirectRules();
}

TEST_F(RouterMappingTest, BehindASecondNatTheMappingIsCalledNotEnough) {
    RouterOptions options;
    options.upstream = true;
    build(options);
    startRouter({});
    std::unique_ptr<ChildProcess> master =
        start(site_->outside(),
              {kMaster, "--bind", kOutsideBehindUpstream, "--state-file",
               site_->files().file("master.state")},
              "master");
    ASSERT_TRUE(master);
    ASSERT_TRUE(
        waitFor([&] { return master->errors().find("ready on") != std::string::npos; }, kStartCap))
        << master->errors();
    std::unique_ptr<ChildProcess> host = startHost({}, "host", kOutsideBehindUpstream);
    ASSERT_TRUE(host);
    EXPECT_NE(waitForMapping(*host).find("opened by NAT-PMP"), std::string::npos);
    const std::string warning = waitForMapping(*host, 1);
    EXPECT_NE(
        warning.find(std::string("the master server sees this machine as ") + kUpstreamOutside),
        std::string::npos)
        << host->output();
    EXPECT_NE(warning.find("a mapping here is not enough"), std::string::npos) << warning;
}

struct DoctorCase {
    const char *name;
    bool router;
    const char *line;
};

class RouterDoctorTest : public RouterMappingTest,
                         public ::testing::WithParamInterface<DoctorCase> {};

TEST_P(RouterDoctorTest, ReportsWhatTheRouterDidAndLeavesNoMappingBehind) {
    const DoctorCase &c = GetParam();
    build();
    if (c.router)
        startRouter({});
    std::unique_ptr<ChildProcess> doctor =
        start(site_->host(),
              {kRelay, "doctor", "--port", kPortText, "--seconds", "0.5", "--master", "127.0.0.1",
               "--settings", "doctor.ini"},
              "doctor");
    ASSERT_TRUE(doctor);
    ASSERT_TRUE(doctor->wait(kMappingCap + kStartCap).has_value()) << doctor->output();
    EXPECT_NE(doctor->output().find(c.line), std::string::npos) << doctor->output();
    if (!c.router)
        return;
    // The test mapping was made, and is gone with the doctor.
    EXPECT_NE(site_->miniupnpdLog().find("NAT-PMP port mapping request : 5000->10.27.0.2:5000"),
              std::string::npos);
    EXPECT_FALSE(site_->forwards(kPort)) << site_->redirectRules();
}

INSTANTIATE_TEST_SUITE_P(
    Routers, RouterDoctorTest,
    ::testing::Values(DoctorCase{"Miniupnpd", true,
                                 "ok\trouter port mapping\tNAT-PMP answered; outside address "
                                 "5.27.0.1; a test mapping of UDP port 5000 succeeded and was "
                                 "removed again"},
                      DoctorCase{"None", false,
                                 "warn\trouter port mapping\tno router answered NAT-PMP or "
                                 "UPnP IGD; hosting cannot open the port itself"}),
    [](const ::testing::TestParamInfo<DoctorCase> &info) { return info.param.name; });

}  // namespace
}  // namespace brindle::test

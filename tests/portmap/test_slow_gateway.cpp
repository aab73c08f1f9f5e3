// The end of hosting behind a slow router: the tests' own gateway in the
// router's namespace, without NAT-PMP, that never answers the discovery or
// answers an add late. The mapper's stop() hands the busy worker over and
// returns at once; the worker looks at Stop between the kinds of device it
// searches for, and deletes the mapping of an add that lands after Stop, so
// nothing stays on the router. brindle-relay, stopped by SIGTERM there,
// exits within the same bound and leaves nothing either. Hosting again at
// once maps the port only after that deletion, so the new forwarding stays.
// An add the router makes but answers only after the client has given up
// is found in the router's table, reported open, and removed at Stop.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapper_loop.h"
#include "portmap/port_mapper.h"
#include "portmap/retired_workers.h"
#include "router_site.h"
#include "support/child_process.h"
#include "support/privilege.h"
#include "test_gateway.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;

constexpr char kRelay[] = BRINDLE_RELAY_PROGRAM;
constexpr milliseconds kLateAdd{1500};
// NAT-PMP's refusal, then the discovery's wait, with room to spare.
constexpr milliseconds kReachCap{10000};
// stop() hands the worker over: no call to the router is waited for.
constexpr milliseconds kStopCap{200};

bool has(const std::vector<std::string> &actions, const std::string &action) {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

struct SlowCase {
    const char *name;
    GatewayBehaviour behaviour;
    // Where the worker is when Stop comes.
    std::function<bool(const TestGateway &)> busy;
    // By when the worker must have ended after Stop.
    milliseconds endCap;
};

void PrintTo(const SlowCase &c, std::ostream *os) {
    *os << c.name;
}

// A router site whose UPnP gateway is the tests' own, behaving as asked.
class SlowRouter {
protected:
    void startRouter(const GatewayBehaviour &behaviour) {
        BRINDLE_REQUIRE_ROOT();
        std::string error;
        site_ = RouterSite::create(RouterOptions(), error);
        ASSERT_TRUE(site_) << error;
        gateway_ = TestGateway::start(site_->router(), kRouterLanAddress, kRouterOutside, error,
                                      behaviour);
        ASSERT_TRUE(gateway_) << error;
    }
    // Port 5000, with the test's RetiredWorkers taking the ended workers.
    portmap::PortMapConfig mapperConfig(portmap::RetiredWorkers &retired) const {
        portmap::PortMapConfig config;
        config.port = 5000;
        config.retired = &retired;
        return config;
    }

    std::unique_ptr<RouterSite> site_;
    std::unique_ptr<TestGateway> gateway_;
};

class SlowGatewayTest : public ::testing::TestWithParam<SlowCase>, protected SlowRouter {
protected:
    void SetUp() override { startRouter(GetParam().behaviour); }
};

// The gateway answers its first add only after firstAddDelay.
class SlowAddTest : public ::testing::Test, protected SlowRouter {
protected:
    void startWithFirstAddDelayed(milliseconds firstAddDelay) {
        GatewayBehaviour behaviour;
        behaviour.firstAddAnswerDelay = firstAddDelay;
        startRouter(behaviour);
    }
};
class SlowGatewayRehostTest : public SlowAddTest {};
class SlowGatewayTimeoutTest : public SlowAddTest {};

TEST_P(SlowGatewayTest, StopReturnsAtOnceAndTheWorkerEndsLeavingNoMapping) {
    const SlowCase &c = GetParam();
    RouterSite *const site = site_.get();
    TestGateway *const gateway = gateway_.get();
    portmap::RetiredWorkers retired;
    std::vector<portmap::MappingEvent> events;
    bool reached = false;
    milliseconds stopTook{};
    // On this very thread, where the library looks for its gateway.
    ASSERT_TRUE(runOnThisThreadIn(site->host(), [&] {
        portmap::PortMapper mapper(mapperConfig(retired));
        mapper.start(std::chrono::steady_clock::now());
        driveMapper(
            mapper, events, [&] { return c.busy(*gateway); }, kReachCap);
        reached = c.busy(*gateway);
        const auto before = std::chrono::steady_clock::now();
        mapper.stop();
        stopTook =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - before);
    }));
    ASSERT_TRUE(reached) << "the worker never got that far";
    EXPECT_LT(stopTook, kStopCap) << "stop() waited for the router";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(retired.waitForAll(c.endCap))
        << "the worker still ran "
        << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - before)
               .count()
        << " ms after Stop";
    EXPECT_TRUE(gateway->mappings().empty()) << gateway->mappings().front().external;
}

TEST_P(SlowGatewayTest, RelayEndsWithinTheBoundOnSigtermLeavingNoMapping) {
    const SlowCase &c = GetParam();
    ChildOptions options;
    options.argv = {kRelay,     "host",      "--port",     "5000",     "--interface", "none",
                    "--master", "127.0.0.1", "--settings", "host.ini", "--nick",      "host"};
    options.networkNamespace = site_->host();
    options.workingDirectory = site_->files().path();
    options.outputFile = site_->files().file("host.out");
    options.errorFile = site_->files().file("host.err");
    std::string error;
    const std::unique_ptr<ChildProcess> host = ChildProcess::start(options, error);
    ASSERT_TRUE(host) << error;
    ASSERT_TRUE(waitFor([&] { return c.busy(*gateway_); }, kReachCap))
        << "the worker never got that far: " << host->output();
    ASSERT_TRUE(host->sendSignal(SIGTERM));
    EXPECT_EQ(host->wait(c.endCap), 0) << host->output() << host->errors();
    EXPECT_TRUE(gateway_->mappings().empty()) << gateway_->mappings().front().external;
}

INSTANTIATE_TEST_SUITE_P(
    Routers, SlowGatewayTest,
    ::testing::Values(
        // The rest of one kind's search; the next kind is never searched for.
        SlowCase{"DiscoveryNeverAnswered",
                 {false, milliseconds(0)},
                 [](const TestGateway &gateway) { return gateway.searches() > 0; },
                 portmap::kUpnpDiscoveryWait + milliseconds(1000)},
        // The add's late answer, then the deletion of what it made.
        SlowCase{"AddAnsweredLate",
                 {true, kLateAdd},
                 [](const TestGateway &gateway) {
                     return has(gateway.actions(), "AddPortMapping 5000 lease 0");
                 },
                 kLateAdd + milliseconds(2000)}),
    [](const ::testing::TestParamInfo<SlowCase> &info) { return info.param.name; });

TEST_F(SlowGatewayRehostTest, HostingAgainRightAfterALateAddKeepsTheNewForwarding) {
    // Longer than a whole mapping by a gateway that answers at once.
    constexpr milliseconds kSlowAdd{4000};
    ASSERT_NO_FATAL_FAILURE(startWithFirstAddDelayed(kSlowAdd));
    TestGateway *const gateway = gateway_.get();

    portmap::RetiredWorkers retired;
    bool firstAdded = false;
    std::vector<portmap::MappingEvent> opened;
    bool earlierEnded = false;
    std::vector<TestGateway::Mapping> whileHosting;
    ASSERT_TRUE(runOnThisThreadIn(site_->host(), [&] {
        const portmap::PortMapConfig config = mapperConfig(retired);
        const auto added = [&] { return has(gateway->actions(), "AddPortMapping 5000 lease 0"); };
        {
            portmap::PortMapper first(config);
            first.start(std::chrono::steady_clock::now());
            std::vector<portmap::MappingEvent> none;
            driveMapper(first, none, added, kReachCap);
            firstAdded = added();
        }
        portmap::PortMapper second(config);
        second.start(std::chrono::steady_clock::now());
        driveMapper(
            second, opened, [&] { return !opened.empty(); }, kSlowAdd + kReachCap);
        earlierEnded = retired.waitForAll(kSlowAdd);
        whileHosting = gateway->mappings();
    }));
    ASSERT_TRUE(firstAdded) << "the first run never asked for its mapping";
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.front().state, portmap::MappingState::Opened) << opened.front().note;
    EXPECT_TRUE(earlierEnded);
    ASSERT_EQ(whileHosting.size(), 1u) << "the first run's late add took the new forwarding along";
    EXPECT_EQ(whileHosting.front().external, "5000");
    EXPECT_EQ(whileHosting.front().client, kHostAddress);
}

TEST_F(SlowGatewayTimeoutTest, AnAddMadeButAnsweredAfterTheClientGaveUpIsOpenedAndRemovedAtStop) {
    // Longer than the UPnP client waits for an answer, so the add returns
    // an error although the router made the mapping.
    constexpr milliseconds kNeverAnswered{8000};
    ASSERT_NO_FATAL_FAILURE(startWithFirstAddDelayed(kNeverAnswered));

    portmap::RetiredWorkers retired;
    std::vector<portmap::MappingEvent> events;
    bool ended = false;
    ASSERT_TRUE(runOnThisThreadIn(site_->host(), [&] {
        portmap::PortMapper mapper(mapperConfig(retired));
        mapper.start(std::chrono::steady_clock::now());
        driveMapper(
            mapper, events, [&] { return !events.empty(); }, kNeverAnswered + kReachCap);
        mapper.stop();
        ended = retired.waitForAll(kReachCap);
    }));
    ASSERT_FALSE(events.empty()) << "the mapper never said how the add went";
    EXPECT_EQ(events.front().state, portmap::MappingState::Opened) << events.front().note;
    EXPECT_TRUE(ended);
    EXPECT_TRUE(gateway_->mappings().empty())
        << "the forwarding stayed on the router: " << gateway_->mappings().front().external;
}

}  // namespace
}  // namespace brindle::test

// brindle-relay hosting behind a gateway that takes only permanent
// mappings, after a run that ended without removing its own: the stale
// mapping of this machine goes, a permanent one is made and removed at the
// end, and mappings of other machines and other programs stay.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "portmap/port_mapper.h"
#include "router_site.h"
#include "support/child_process.h"
#include "support/privilege.h"
#include "test_gateway.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;

// The relay binary the test runs, supplied to the build as a macro.
constexpr char kRelay[] = BRINDLE_RELAY_PROGRAM;
// How long the host may take to print its first "Port mapping: " line.
constexpr milliseconds kMappingCap{10000};
// How long after SIGINT the host's own mapping may stay in the gateway's table.
constexpr milliseconds kRemovalCap{2000};

// True when some mapping has this outside port and client address, whatever its inside port or
// description.
bool holds(const std::vector<TestGateway::Mapping> &table, const std::string &external,
           const std::string &client) {
    return std::any_of(table.begin(), table.end(), [&](const TestGateway::Mapping &m) {
        return m.external == external && m.client == client;
    });
}

TEST(PermanentGatewayTest, StaleMappingOfOursGoesAndAPermanentOneLastsUntilStop) {
    BRINDLE_REQUIRE_ROOT();
    std::string error;
    // Default options, and the gateway uses its default behaviour: it answers discovery and takes
    // only permanent mappings.
    std::unique_ptr<RouterSite> site = RouterSite::create(RouterOptions(), error);
    ASSERT_TRUE(site) << error;
    std::unique_ptr<TestGateway> gateway =
        TestGateway::start(site->router(), kRouterLanAddress, kRouterOutside, error);
    ASSERT_TRUE(gateway) << error;
    // What a crashed run of ours left on a router that never expires
    // anything, beside what belongs to others.
    const std::string ours = portmap::mappingDescription();
    // Matches this host and carries our description, so it counts as stale and ours and must be
    // removed.
    gateway->addMapping({"5001", kHostAddress, "5000", ours});
    // Same host but another description, so it must stay.
    gateway->addMapping({"5002", kHostAddress, "5000", "Another program"});
    // Our description but another client address, so it must stay.
    gateway->addMapping({"6000", "10.27.0.9", "5000", ours});

    ChildOptions options;
    options.argv = {kRelay,     "host",      "--port",     "5000",     "--interface", "none",
                    "--master", "127.0.0.1", "--settings", "host.ini", "--nick",      "host"};
    options.networkNamespace = site->host();
    options.workingDirectory = site->files().path();
    options.outputFile = site->files().file("host.out");
    std::unique_ptr<ChildProcess> host = ChildProcess::start(options, error);
    ASSERT_TRUE(host) << error;
    ASSERT_TRUE(host->waitForOutput("Port mapping: ", kMappingCap)) << host->output();
    std::string asked;
    for (const std::string &action : gateway->actions())
        asked += action + "\n";
    // The gateway turns the lease down, so the line must report a permanent mapping.
    EXPECT_NE(
        host->output().find(std::string("Port mapping: opened by UPnP IGD: outside address ") +
                            kRouterOutside + ", UDP port 5000 to " + kHostAddress +
                            " (permanent, removed when hosting stops)"),
        std::string::npos)
        << host->output();

    const std::vector<TestGateway::Mapping> during = gateway->mappings();
    EXPECT_TRUE(holds(during, "5000", kHostAddress));
    EXPECT_FALSE(holds(during, "5001", kHostAddress)) << "the stale mapping of ours stayed";
    EXPECT_TRUE(holds(during, "5002", kHostAddress)) << "another program's mapping went";
    EXPECT_TRUE(holds(during, "6000", "10.27.0.9")) << "another machine's mapping went";
    const std::vector<std::string> actions = gateway->actions();
    // The first add asks for an hour, which the gateway refuses.
    EXPECT_NE(std::find(actions.begin(), actions.end(), "AddPortMapping 5000 lease 3600"),
              actions.end());
    // The retry asks for lease 0, a permanent mapping, which the gateway takes.
    EXPECT_NE(std::find(actions.begin(), actions.end(), "AddPortMapping 5000 lease 0"),
              actions.end());

    ASSERT_TRUE(host->sendSignal(SIGINT));
    // Poll the table until this host's port 5000 is gone, failing after kRemovalCap.
    EXPECT_TRUE(
        waitFor([&] { return !holds(gateway->mappings(), "5000", kHostAddress); }, kRemovalCap));
    EXPECT_EQ(host->wait(), 0);
    // After a clean exit, the mappings that were never ours are still there.
    const std::vector<TestGateway::Mapping> after = gateway->mappings();
    EXPECT_TRUE(holds(after, "5002", kHostAddress));
    EXPECT_TRUE(holds(after, "6000", "10.27.0.9"));
}

}  // namespace
}  // namespace brindle::test

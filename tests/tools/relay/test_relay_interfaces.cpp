// brindle-relay interfaces inside a network namespace of the test's own that
// holds an ifb device (it frames like Ethernet but leads to no console) beside
// a veth pair (which may): the listing offers what automatic detection
// offers, leaves the ifb device out as detection does, and puts no device
// into promiscuous mode to find out what opens.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/privilege.h"
#include "support/scratch_directory.h"

namespace brindle::test {
namespace {

constexpr char kRelay[] = BRINDLE_RELAY_PROGRAM;
constexpr char kPrefix[] = "brif";

// The device names, the first column of each line.
std::vector<std::string> listedNames(const std::string &listing) {
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(0, line.find('\t')));
    return names;
}

bool listed(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class RelayInterfacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRINDLE_REQUIRE_ROOT();
        sweepStaleNamespaces(kPrefix);
        name_ = kPrefix + std::to_string(getpid());
        std::string error;
        ASSERT_TRUE(addQuietNamespace(name_, created_, error)) << error;
        for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
                 {"ip", "-n", name_, "link", "add", "ifb0", "type", "ifb"},
                 {"ip", "-n", name_, "link", "add", "veth0", "type", "veth", "peer", "name",
                  "veth1"},
                 {"ip", "-n", name_, "link", "set", "ifb0", "up"},
                 {"ip", "-n", name_, "link", "set", "veth0", "up"},
                 {"ip", "-n", name_, "link", "set", "veth1", "up"}})
            ASSERT_TRUE(runChecked(step, error)) << error;
    }

    void TearDown() override {
        for (const std::string &space : created_)
            runCommand({"ip", "netns", "del", space});
    }

    std::string name_;
    std::vector<std::string> created_;
};

TEST_F(RelayInterfacesTest, ListsTheVethPairButNotTheIfbDevice) {
    std::string listing;
    // "ip netns exec" mounts the namespace's own /sys, where the kernel tells
    // the devices apart.
    ASSERT_EQ(runCommand({"ip", "netns", "exec", name_, kRelay, "interfaces"}, &listing), 0)
        << listing;
    const std::vector<std::string> names = listedNames(listing);
    EXPECT_TRUE(listed(names, "veth0")) << listing;
    EXPECT_TRUE(listed(names, "veth1")) << listing;
    EXPECT_FALSE(listed(names, "ifb0")) << listing;
}

// Listing asks only whether a device opens: no device, a real network card
// least of all, is put into promiscuous mode for it, even for a moment. The
// kernel's link monitor reports every change of a device's promiscuity.
TEST_F(RelayInterfacesTest, ListingPutsNoDeviceIntoPromiscuousMode) {
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.isValid());
    std::string error;
    ChildOptions watching;
    watching.argv = {"/usr/sbin/ip", "-details", "-n", name_, "monitor", "link"};
    watching.outputFile = scratch.file("monitor");
    const std::unique_ptr<ChildProcess> monitor = ChildProcess::start(watching, error);
    ASSERT_NE(monitor, nullptr) << error;
    // A change of our own shows the monitor listening, another the end; each
    // try sets a new value, as setting the same one again changes nothing.
    const auto mark = [&](int firstMtu) {
        for (int mtu = firstMtu; mtu < firstMtu + 50; ++mtu) {
            runCommand({"ip", "-n", name_, "link", "set", "veth1", "mtu", std::to_string(mtu)});
            if (monitor->waitForOutput("mtu " + std::to_string(mtu),
                                       std::chrono::milliseconds(100)))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(mark(1300)) << monitor->errors();
    std::string listing;
    ASSERT_EQ(runCommand({"ip", "netns", "exec", name_, kRelay, "interfaces"}, &listing), 0)
        << listing;
    ASSERT_TRUE(mark(1400));
    monitor->stop(SIGTERM);
    EXPECT_TRUE(listed(listedNames(listing), "veth0")) << listing;
    // The kernel counts the holders that asked for promiscuous mode.
    const std::string seen = monitor->output();
    EXPECT_NE(seen.find("promiscuity 0"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("promiscuity 1"), std::string::npos) << seen;
}

}  // namespace
}  // namespace brindle::test

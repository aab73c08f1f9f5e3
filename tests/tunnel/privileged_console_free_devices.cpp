// Devices that frame like Ethernet but can never have a console behind them
// (ifb), beside those that can (veth, bridge, tap), all real and in a network
// namespace of the test's own: the device list offers only the latter for
// automatic detection (and so to the window's interface box, its watch for
// consoles and the setup doctor), and the capture helper started on every
// Ethernet device opens only those. dummy devices lead nowhere in the same
// way; the driver table in test_capture_interface.cpp covers them on kernels
// built without them.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/netns.h"
#include "support/privilege.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/capture_interface.h"

namespace brindle {
namespace {

constexpr char kPrefix[] = "brcf";
constexpr std::chrono::milliseconds kChildCap{10000};
const std::vector<std::string> kLeadingSomewhere = {"veth0", "br0", "tap0"};
constexpr char kLeadingNowhere[] = "ifb0";

// Runs work in a child process that has entered the namespace the way
// "ip netns exec" does, with the namespace's own /sys (where devices are
// told apart), and gives what work returned; nothing when the child could
// not enter or did not finish in time.
std::optional<std::string> inNamespace(const std::string &name,
                                       const std::function<std::string()> &work) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return std::nullopt;
    brindle::UniqueFd readEnd(pipeEnds[0]);
    brindle::UniqueFd writeEnd(pipeEnds[1]);
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        readEnd.reset();
        const int space = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (space < 0)
            _exit(10);
        if (unshare(CLONE_NEWNS) != 0)
            _exit(11);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(12);
        if (setns(space, CLONE_NEWNET) != 0)
            _exit(13);
        if (umount2("/sys", MNT_DETACH) != 0)
            _exit(14);
        if (mount(name.c_str(), "/sys", "sysfs", 0, nullptr) != 0)
            _exit(15);
        const std::string said = work();
        const ssize_t written = write(writeEnd.get(), said.data(), said.size());
        _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 3);
    }
    // Only the child's end is left, so reading ends when the child does.
    writeEnd.reset();
    std::string said;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + kChildCap;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{readEnd.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[512];
        const ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
        if (got > 0)
            said.append(buffer, static_cast<size_t>(got));
        else
            ended = true;  // the child has gone, or is going
    }
    readEnd.reset();
    if (!ended) {
        kill(child, SIGKILL);
        ADD_FAILURE() << "the child in " << name << " did not end in time";
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!ended)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child in " << name << " ended with status " << status;
        return std::nullopt;
    }
    return said;
}

std::vector<std::string> wordsOf(const std::string &text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

bool has(const std::vector<std::string> &words, const std::string &word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

class ConsoleFreeDevices : public ::testing::Test {
protected:
    void SetUp() override {
        BRINDLE_REQUIRE_ROOT();
        test::sweepStaleNamespaces(kPrefix);
        name_ = kPrefix + std::to_string(getpid());
        std::string error;
        ASSERT_TRUE(test::addQuietNamespace(name_, created_, error)) << error;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", name_, "link", "add", kLeadingNowhere, "type", "ifb"},
            {"ip", "-n", name_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
            {"ip", "-n", name_, "link", "add", "br0", "type", "bridge"},
            {"ip", "-n", name_, "tuntap", "add", "dev", "tap0", "mode", "tap"},
        };
        for (const std::vector<std::string> &step : steps)
            ASSERT_TRUE(test::runChecked(step, error)) << error;
        for (const char *device : {kLeadingNowhere, "veth0", "veth1", "br0", "tap0"})
            ASSERT_TRUE(test::runChecked({"ip", "-n", name_, "link", "set", device, "up"}, error))
                << error;
    }

    void TearDown() override {
        for (const std::string &space : created_)
            test::runCommand({"ip", "netns", "del", space});
    }

    std::string name_;
    std::vector<std::string> created_;
};

TEST_F(ConsoleFreeDevices, DeviceListOffersNoIfbDeviceForDetection) {
    const std::optional<std::string> said = inNamespace(name_, [] {
        std::vector<CaptureDevice> devices;
        std::string text;
        if (!listCaptureDevices(devices))
            return text;
        for (const CaptureDevice &device : devices) {
            text += "listed:" + device.name + " ";
            if (isAutoDetectable(device))
                text += "offered:" + device.name + " ";
        }
        return text;
    });
    ASSERT_TRUE(said) << "could not list the devices inside " << name_;
    const std::vector<std::string> words = wordsOf(*said);
    // Still listed, for a user who names it; never offered.
    EXPECT_TRUE(has(words, std::string("listed:") + kLeadingNowhere)) << *said;
    EXPECT_FALSE(has(words, std::string("offered:") + kLeadingNowhere)) << *said;
    for (const std::string &device : kLeadingSomewhere)
        EXPECT_TRUE(has(words, "offered:" + device)) << device << ": " << *said;
}

TEST_F(ConsoleFreeDevices, HelperOnEveryEthernetDeviceLeavesIfbAndLoopbackClosed) {
    const std::optional<std::string> said = inNamespace(name_, [] {
        const std::shared_ptr<CaptureHelperSession> every =
            CaptureHelperSession::startOnEveryEthernetDevice();
        std::string text;
        for (const std::string &device : kLeadingSomewhere)
            text += (every->isOpen(device) ? "open:" : "closed:") + device + " ";
        for (const char *device : {kLeadingNowhere, "lo"})
            text += (every->isOpen(device) ? "open:" : "closed:") + std::string(device) + " ";
        return text;
    });
    ASSERT_TRUE(said) << "could not start the helper inside " << name_;
    const std::vector<std::string> words = wordsOf(*said);
    EXPECT_TRUE(has(words, std::string("closed:") + kLeadingNowhere)) << *said;
    EXPECT_TRUE(has(words, "closed:lo")) << *said;
    for (const std::string &device : kLeadingSomewhere)
        EXPECT_TRUE(has(words, "open:" + device)) << device << ": " << *said;
}

}  // namespace
}  // namespace brindle

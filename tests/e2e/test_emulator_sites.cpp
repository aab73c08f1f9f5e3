// Emulator endpoints end to end: brindle-relay serving emulators' "UDP
// tunnel" network cards, the emulators played by brindle-linksim on each
// site's loopback. Relays and emulators that need no capture run as the
// unprivileged user nobody. The star, local switching between emulators on
// one endpoint, no echo, a stranger on a public address, a site with a real
// LAN beside one with an emulator, and one run that serves both.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end_test.h"
#include "support/linksim_result.h"
#include "support/netns.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;

constexpr char kEndpointPort[] = "9968";
constexpr char kEndpoint[] = "udp:9968";
constexpr char kLoopbackEndpoint[] = "127.0.0.1:9968";
constexpr int kFrames = 100;
constexpr int kFrameRate = 200;
constexpr milliseconds kQuietListen{4000};
// Receivers open, announce themselves and are learnt before frames start.
constexpr milliseconds kReceiverSettle{1500};
// Emulators' own ports on a site's loopback.
constexpr int kFirstEmulatorPort = 9970;
constexpr char kUnprivilegedId[] = "65534";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
// A public-looking network between the test internet and site A.
constexpr char kPublicSite[] = "198.51.100.1";
constexpr char kPublicStranger[] = "198.51.100.254";

// One console of an exchange: a simulated console on a site's LAN device,
// or an emulator on a site's endpoint.
struct Console {
    std::string name;
    const Site *site;
    bool emulator;
    std::string mac;
};

uint32_t runIdOf(const Console &console) {
    return 0xE40000u + static_cast<uint32_t>(std::hash<std::string>()(console.name) & 0xFFFF);
}

class EmulatorSitesTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        // nobody writes its settings into the site directories.
        ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    }

    // A relay as nobody, without any capability; the emulators need none.
    std::unique_ptr<ChildProcess> startUnprivilegedRelay(const Site &site,
                                                         std::vector<std::string> args) {
        return startRelayAs(site, true, std::move(args));
    }
    std::unique_ptr<ChildProcess> startRelayAs(const Site &site, bool unprivileged,
                                               std::vector<std::string> args) {
        const std::string directory = scratch_.file("site-" + site.name);
        std::filesystem::create_directories(directory);
        ::chmod(directory.c_str(), 0777);
        std::vector<std::string> argv;
        if (unprivileged)
            argv = unprivilegedPrefix();
        argv.push_back(kRelayProgram);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(),
                    {"--master", kInternetAddress, "--verbose", "--nick", nickname(site)});
        std::unique_ptr<ChildProcess> relay = startProgram(site.siteNamespace, argv, directory);
        EXPECT_TRUE(relay && relay->waitForOutput("Remote packets: No activity\n", kStartCap))
            << (relay ? relay->output() + relay->errors() : std::string());
        return relay;
    }

    static std::vector<std::string> unprivilegedPrefix() {
        return {kSetpriv,
                std::string("--reuid=") + kUnprivilegedId,
                std::string("--regid=") + kUnprivilegedId,
                "--clear-groups",
                "--inh-caps=-all",
                "--no-new-privs"};
    }

    // The emulator's side of its UDP tunnel: a port of its own, the site's
    // endpoint as its remote address.
    std::string emulatorEndpoint() {
        return "udp:" + std::to_string(nextEmulatorPort_++) + ",peer=" + kLoopbackEndpoint;
    }

    std::unique_ptr<ChildProcess> startConsoleProgram(const Console &console,
                                                      std::vector<std::string> args) {
        std::vector<std::string> argv;
        if (console.emulator)
            argv = unprivilegedPrefix();
        argv.push_back(kLinksimProgram);
        argv.insert(argv.end(), args.begin(), args.end());
        return startProgram(
            console.emulator ? console.site->siteNamespace : console.site->consoleNamespace, argv);
    }

    // Every console listens for every other console's run while each sends
    // its own. Gives each listener's result by "listener/sender"; an
    // emulator listens for its own run on the port it sends from, under
    // "sender/echo". A site with n emulators has n * n of them on its
    // endpoint: two at most, so the endpoint's table never fills.
    std::map<std::string, std::map<std::string, std::string>> exchange(
        const std::vector<Console> &consoles) {
        std::map<std::string, std::unique_ptr<ChildProcess>> receivers;
        for (const Console &listener : consoles) {
            for (const Console &sender : consoles) {
                if (&sender == &listener)
                    continue;
                const std::string device =
                    listener.emulator ? emulatorEndpoint() : std::string(kConsoleDevice);
                receivers[listener.name + "/" + sender.name] = startConsoleProgram(
                    listener, {"--receive", device, "--source-mac", listener.mac, "--run-id",
                               std::to_string(runIdOf(sender)), "--timeout-ms",
                               std::to_string(kQuietListen.count()), "--linger-ms", "1500"});
            }
        }
        std::this_thread::sleep_for(kReceiverSettle);
        std::map<std::string, std::unique_ptr<ChildProcess>> senders;
        for (const Console &sender : consoles) {
            std::vector<std::string> args = {"--source-mac", sender.mac,
                                             "--run-id",     std::to_string(runIdOf(sender)),
                                             "--count",      std::to_string(kFrames),
                                             "--rate",       std::to_string(kFrameRate),
                                             "--linger-ms",  "1500"};
            if (sender.emulator) {
                const std::string device = emulatorEndpoint();
                args.insert(args.end(), {"--send", device, "--receive", device});
            } else {
                args.insert(args.end(), {"--send", kConsoleDevice});
            }
            senders[sender.name] = startConsoleProgram(sender, args);
        }
        std::map<std::string, std::map<std::string, std::string>> results;
        for (auto &[name, sender] : senders) {
            EXPECT_EQ(sender->wait(milliseconds(10000)), 0) << name << sender->errors();
            results[name + "/echo"] = linksimResult(sender->output());
        }
        for (auto &[key, receiver] : receivers) {
            EXPECT_EQ(receiver->wait(kQuietListen + kStartCap), 0) << key << receiver->errors();
            results[key] = linksimResult(receiver->output());
        }
        return results;
    }

    int nextEmulatorPort_ = kFirstEmulatorPort;
};

// Every pair the star lets through: within a site, and between the host's
// site and each client's.
void expectStar(const std::vector<Console> &consoles, const Console &hostSite,
                std::map<std::string, std::map<std::string, std::string>> &results) {
    const std::string all = std::to_string(kFrames);
    for (const Console &listener : consoles) {
        for (const Console &sender : consoles) {
            const bool reaches = listener.site == sender.site || listener.site == hostSite.site ||
                                 sender.site == hostSite.site;
            if (&listener == &sender)
                continue;
            const auto &result = results[listener.name + "/" + sender.name];
            EXPECT_EQ(result.at("received"), reaches ? all : "0")
                << listener.name << " hearing " << sender.name;
            EXPECT_EQ(result.at("duplicated"), "0") << listener.name << " hearing " << sender.name;
        }
        if (listener.emulator) {
            EXPECT_EQ(results[listener.name + "/echo"].at("received"), "0")
                << listener.name << " got its own frames back";
            EXPECT_EQ(results[listener.name + "/echo"].at("sent"), all) << listener.name;
        }
    }
}

TEST_F(EmulatorSitesTest, EmulatorsOnThreeUnprivilegedSitesFollowTheStarWithoutEcho) {
    const Site &a = site("a");
    const Site &b = site("b");
    const Site &c = site("c");
    std::unique_ptr<ChildProcess> host =
        startUnprivilegedRelay(a, {"host", "--interface", kEndpoint});
    ASSERT_TRUE(host);
    std::unique_ptr<ChildProcess> clientB =
        startUnprivilegedRelay(b, {"connect", a.address, "--interface", kEndpoint});
    std::unique_ptr<ChildProcess> clientC =
        startUnprivilegedRelay(c, {"connect", a.address, "--interface", kEndpoint});
    ASSERT_TRUE(clientB && clientC);

    // Two emulators at the host's site, one at each client's: several on one
    // endpoint hear each other as on a LAN.
    const std::vector<Console> consoles = {{"a1", &a, true, "00:50:F2:00:00:A1"},
                                           {"a2", &a, true, "00:50:F2:00:00:A2"},
                                           {"b1", &b, true, "00:50:F2:00:00:B1"},
                                           {"c1", &c, true, "00:50:F2:00:00:C1"}};
    auto results = exchange(consoles);
    expectStar(consoles, consoles[0], results);

    // The emulators are the host's local consoles, and each client's behind
    // its row, as consoles on a device would be.
    const std::optional<RowsBlock> rows = waitForRows(
        *host,
        [](const RowsBlock &each) {
            return each.peers.size() == 2 && each.localConsoles.size() >= 2 &&
                   !each.peers[0].consoles.empty() && !each.peers[1].consoles.empty();
        },
        kStartCap);
    ASSERT_TRUE(rows) << host->output();
    const std::set<std::string> local(rows->localConsoles.begin(), rows->localConsoles.end());
    EXPECT_EQ(local.count("00:50:F2:00:00:A1"), 1u) << host->output();
    EXPECT_EQ(local.count("00:50:F2:00:00:A2"), 1u);
    for (const auto &peer : rows->peers) {
        EXPECT_TRUE(std::find(peer.consoles.begin(), peer.consoles.end(), "00:50:F2:00:00:B1") !=
                        peer.consoles.end() ||
                    std::find(peer.consoles.begin(), peer.consoles.end(), "00:50:F2:00:00:C1") !=
                        peer.consoles.end())
            << peer.row;
    }
    // The endpoint is remembered like a device.
    const std::string settings = readWholeFile(scratch_.file("site-a/settings.ini"));
    EXPECT_NE(settings.find(std::string("last_nic=") + kEndpoint + "\n"), std::string::npos)
        << settings;
}

TEST_F(EmulatorSitesTest, StrangerOnAPublicAddressIsNeitherHeardNorSentTo) {
    const Site &a = site("a");
    const Site &b = site("b");
    // A public-looking network between the test internet and site A; A's
    // endpoint listens on every address.
    std::string output;
    ASSERT_EQ(runCommand({"ip", "-n", a.siteNamespace, "addr", "add",
                          std::string(kPublicSite) + "/24", "dev", kSiteDevice},
                         &output),
              0)
        << output;
    ASSERT_EQ(runCommand({"ip", "-n", network_->internetNamespace(), "addr", "add",
                          std::string(kPublicStranger) + "/24", "dev", "br0"},
                         &output),
              0)
        << output;
    const std::string anyAddress = std::string("udp:0.0.0.0:") + kEndpointPort;
    std::unique_ptr<ChildProcess> host =
        startUnprivilegedRelay(a, {"host", "--interface", anyAddress});
    std::unique_ptr<ChildProcess> client =
        startUnprivilegedRelay(b, {"connect", a.address, "--interface", kEndpoint});
    ASSERT_TRUE(host && client);

    const Console player{"a1", &a, true, "00:50:F2:00:00:A1"};
    const Console stranger{"x", &a, true, "00:50:F2:00:00:EE"};
    const Console listener{"b1", &b, true, "00:50:F2:00:00:B1"};
    // The stranger plays an emulator pointed at A's public address: it sends
    // its frames and listens for anything the endpoint would send it.
    const std::string strangerDevice =
        std::string("udp:") + kPublicStranger + ":9000,peer=" + kPublicSite + ":" + kEndpointPort;
    std::unique_ptr<ChildProcess> strangerRun =
        startProgram(network_->internetNamespace(),
                     {kLinksimProgram, "--send", strangerDevice, "--receive", strangerDevice,
                      "--source-mac", stranger.mac, "--run-id", std::to_string(runIdOf(stranger)),
                      "--count", std::to_string(kFrames * 10), "--rate", std::to_string(kFrameRate),
                      "--linger-ms", "1500"});
    std::unique_ptr<ChildProcess> hearsStranger = startConsoleProgram(
        listener, {"--receive", emulatorEndpoint(), "--source-mac", listener.mac, "--run-id",
                   std::to_string(runIdOf(stranger)), "--timeout-ms", "3000"});
    auto results = exchange({player, listener});
    expectStar({player, listener}, player, results);

    ASSERT_TRUE(strangerRun && hearsStranger);
    EXPECT_EQ(strangerRun->wait(milliseconds(10000)), 0) << strangerRun->errors();
    EXPECT_NE(strangerRun->output().find("other frames 0\n"), std::string::npos)
        << "the stranger was sent frames:\n"
        << strangerRun->output();
    EXPECT_EQ(linksimResult(strangerRun->output()).at("sent"), std::to_string(kFrames * 10));
    EXPECT_EQ(hearsStranger->wait(milliseconds(10000)), 0);
    EXPECT_EQ(linksimResult(hearsStranger->output()).at("received"), "0")
        << "the stranger's frames were relayed";
    const std::optional<RowsBlock> rows = lastRows(host->output());
    ASSERT_TRUE(rows);
    EXPECT_EQ(std::find(rows->localConsoles.begin(), rows->localConsoles.end(), stranger.mac),
              rows->localConsoles.end());
    // Counted, as every drop on the endpoint is.
    const std::string shown = host->output();
    const size_t line = shown.rfind("Endpoint dropped: ");
    ASSERT_NE(line, std::string::npos) << shown;
    EXPECT_EQ(shown.find("not learnable 0,", line), std::string::npos) << shown.substr(line);
}

TEST_F(EmulatorSitesTest, ConsoleOnAPrivilegedLanPlaysWithAnUnprivilegedEmulator) {
    const Site &a = site("a");
    const Site &b = site("b");
    std::unique_ptr<ChildProcess> host =
        startRelayAs(a, false, {"host", "--interface", kLanDevice});
    std::unique_ptr<ChildProcess> client =
        startUnprivilegedRelay(b, {"connect", a.address, "--interface", kEndpoint});
    ASSERT_TRUE(host && client);
    const std::vector<Console> consoles = {{"a-lan", &a, false, "00:50:F2:00:00:0A"},
                                           {"b1", &b, true, "00:50:F2:00:00:B1"}};
    auto results = exchange(consoles);
    expectStar(consoles, consoles[0], results);
}

TEST_F(EmulatorSitesTest, OneRunServesALanDeviceAndAnEmulatorTogether) {
    const Site &a = site("a");
    const Site &b = site("b");
    std::unique_ptr<ChildProcess> host =
        startRelayAs(a, false, {"host", "--interface", kLanDevice, "--interface", kEndpoint});
    std::unique_ptr<ChildProcess> client =
        startUnprivilegedRelay(b, {"connect", a.address, "--interface", kEndpoint});
    ASSERT_TRUE(host && client);
    // The console on A's LAN and the emulator beside it share a LAN, as if
    // bridged; both reach B, and B reaches both.
    const std::vector<Console> consoles = {{"a-lan", &a, false, "00:50:F2:00:00:0A"},
                                           {"a1", &a, true, "00:50:F2:00:00:A1"},
                                           {"b1", &b, true, "00:50:F2:00:00:B1"}};
    auto results = exchange(consoles);
    expectStar(consoles, consoles[0], results);
    EXPECT_NE(readWholeFile(scratch_.file("site-a/settings.ini")).find("last_nic=lan\n"),
              std::string::npos);
}

}  // namespace
}  // namespace brindle::test

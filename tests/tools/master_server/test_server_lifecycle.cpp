// Start-up, command line, stopping, and the leases on disk across restarts.

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "master/master_client.h"
#include "master_server_fixture.h"
#include "support/udp_test_socket.h"

namespace brindle::test {
namespace {

// Two 40-character codes: the second one stands for anybody who is not the owner.
constexpr char kOwner[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kOther[] = "fedcba9876543210fedcba9876543210fedcba98";

struct StopCase {
    const char *name;
    int signal;
    // Zero for a clean exit; a negative value is the negated signal number, as in the killed case.
    int wantStatus;  // negative: ended by that signal
};

class RestartTest : public MasterServerTest, public ::testing::WithParamInterface<StopCase> {};

// A lease is on disk before its owner hears "ok", so even a killed server
// keeps it.
TEST_P(RestartTest, LeasesSurviveARestart) {
    startServer();
    // The name is leased as "#Keep" and checked as "#keep" and "#KEEP" after the restart, so lease
    // names must match regardless of case across the stored state.
    ASSERT_EQ(leaseChannel("#Keep", kOwner, kClientTimeout), MasterResult::Ok);
    // Stopping returns the exit status when one was collected, so its absence fails the test
    // before the comparison.
    const std::optional<int> status = server().stop(GetParam().signal);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, GetParam().wantStatus);

    startServer();
    EXPECT_EQ(verifyChannel("#keep", kOwner, kClientTimeout), MasterResult::Ok);
    EXPECT_EQ(leaseChannel("#KEEP", kOther, kClientTimeout), MasterResult::Taken);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, RestartTest,
                         ::testing::Values(StopCase{"Terminated", SIGTERM, 0},
                                           StopCase{"Interrupted", SIGINT, 0},
                                           StopCase{"Killed", SIGKILL, -SIGKILL}),
                         [](const ::testing::TestParamInfo<StopCase> &info) {
                             return info.param.name;
                         });

TEST_F(MasterServerTest, DamagedStateFileKeepsItsGoodLeases) {
    // The junk line is written with its length taken from the array, so the embedded zero byte is
    // kept.
    static constexpr char kJunkBytes[] = "\0\xff\x01 junk \r";
    const std::string kJunk(kJunkBytes, sizeof kJunkBytes - 1);
    // Fresh lines carry the current time in milliseconds since the epoch, so they load as
    // unexpired, while "1000" and "-5" lie long past.
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string now = std::to_string(nowMs);
    {
        std::ofstream file(directory() + "/master.state", std::ios::binary);
        // Of these lines only "#good" and "#last" should load: the "#GOOD" duplicate loses to the
        // first line, and the expired, field-less, 17-character, negative and junk lines are
        // dropped, hence "restored 2 leases".
        file << "brindle-master leases 1\n"
             << "#good " << kOwner << " " << now << "\n"
             << "#GOOD " << kOther << " " << now << "\n"  // the same name again
             << "#old " << kOwner << " 1000\n"            // long expired
             << "#bad\n"
             << "#abcdefghijklmnop " << kOwner << " " << now << "\n"  // name of 17
             << "#neg " << kOwner << " -5\n"
             << kJunk << "\n"
             << "#last " << kOwner << " " << now;  // no final line end
    }
    // The old text file is imported once into the database, and kept.
    for (int start = 0; start < 2; ++start) {
        // The first start imports the text file and the second must find the same two leases in
        // the database alone.
        startServer();
        EXPECT_EQ(verifyChannel("#good", kOwner, kClientTimeout), MasterResult::Ok);
        EXPECT_EQ(verifyChannel("#GOOD", kOther, kClientTimeout), MasterResult::Taken);
        EXPECT_EQ(verifyChannel("#last", kOwner, kClientTimeout), MasterResult::Ok);
        EXPECT_EQ(verifyChannel("#old", kOwner, kClientTimeout), MasterResult::NoSuchChannel);
        EXPECT_EQ(verifyChannel("#neg", kOwner, kClientTimeout), MasterResult::NoSuchChannel);
        EXPECT_NE(server().log().find("restored 2 leases"), std::string::npos) << server().log();
        ASSERT_EQ(server().stop(SIGTERM), std::optional<int>(0));
    }
    // Equal first and last positions mean the import message is not repeated on the second start.
    EXPECT_EQ(server().log().find("imported 2 leases"), server().log().rfind("imported 2 leases"))
        << server().log();
    // After the import, the state path holds a database, recognised by the 15-byte SQLite header,
    // while the text file lives on under the ".v1" name.
    std::ifstream database(directory() + "/master.state", std::ios::binary);
    std::string header(15, '\0');
    database.read(header.data(), static_cast<std::streamsize>(header.size()));
    EXPECT_EQ(header, "SQLite format 3");
    std::ifstream kept(directory() + "/master.state.v1");
    std::string firstLine;
    std::getline(kept, firstLine);
    EXPECT_EQ(firstLine, "brindle-master leases 1");
    // A host of an imported channel needs no new confirmation.
    startServer({"--unconfirmed-expiry", "1ms"});
    EXPECT_EQ(verifyChannel("#good", kOwner, kClientTimeout), MasterResult::Ok);
}

// A client leasing as fast as it can while the server is killed at some
// moment: every lease it heard "ok" for is there after the restart.
TEST_F(MasterServerTest, AcknowledgedLeasesSurviveAKillDuringWrites) {
    constexpr int kRounds = 4;
    std::vector<std::pair<std::string, std::string>> acknowledged;  // source, channel
    for (int round = 0; round < kRounds; ++round) {
        startServer();
        const uint16_t port = server().tcpPort();
        // Kill delays of 30, 70, 110 and 150 ms land the kill at different points of the write
        // stream in each round.
        std::thread killer([&, round] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + 40 * round));
            server().stop(SIGKILL);
        });
        for (int i = 0; i < 400; ++i) {
            // Sources cycle over 200 addresses, so any one address leases at most twice per round.
            const std::string source = "127.0.10." + std::to_string(1 + i % 200);
            const std::string channel = "#k" + std::to_string(round) + "x" + std::to_string(i);
            TcpTestConnection connection("127.0.0.1", port, source.c_str());
            // Once the server is dead, connecting or sending fails and the round ends.
            if (!connection.isOpen() ||
                !connection.send("lease-channel " + channel + " " + kOwner + "\r\n"))
                break;
            const std::optional<std::string> reply = connection.readUntilClosed();
            // Only an exact "ok" counts as acknowledged; anything else, including a reply cut
            // short by the kill, is left out of the check.
            if (reply && *reply == "ok\r\n")
                acknowledged.emplace_back(source, channel);
        }
        killer.join();
    }
    // With nothing acknowledged, the final check would pass without testing anything.
    ASSERT_GT(acknowledged.size(), 0u);
    startServer();
    size_t kept = 0;
    for (const auto &lease : acknowledged) {
        kept += tcpExchange("127.0.0.1", server().tcpPort(),
                            "verify-channel " + lease.second + " " + kOwner + "\r\n") ==
                std::optional<std::string>("ok\r\n");
    }
    EXPECT_EQ(kept, acknowledged.size());
}

struct CommandLineCase {
    const char *name;
    std::vector<std::string> arguments;
    int wantStatus;
    const char *wantOutput;
};

class CommandLineTest : public MasterServerTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, EndsWithItsStatusAndSaysWhy) {
    const CommandLineCase &c = GetParam();
    // A 4096-byte file that is not a database, for the case that passes "junk" as the state file.
    std::ofstream(directory() + "/junk", std::ios::binary) << std::string(4096, '\x5a');
    const ProgramRun run = runMasterProgram(c.arguments, directory() + "/output");
    EXPECT_EQ(run.exitStatus, c.wantStatus);
    EXPECT_NE(run.output.find(c.wantOutput), std::string::npos) << run.output;
}

// Argument errors end with status 2, failures while starting end with status 1, and help ends with
// 0.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, "Usage: brindle-master"},
        CommandLineCase{"UnknownOption", {"--bogus"}, 2, "unknown option --bogus"},
        CommandLineCase{"MissingValue", {"--state-file"}, 2, "--state-file needs a value"},
        CommandLineCase{"PortTooLarge", {"--port", "65536"}, 2, "bad value for --port"},
        CommandLineCase{"PortNotANumber", {"--tcp-port=http"}, 2, "bad value for --tcp-port"},
        CommandLineCase{"ZeroTimeout", {"--timeout", "0"}, 2, "bad value for --timeout"},
        CommandLineCase{"UnknownUnit", {"--lease-expiry=5x"}, 2, "bad value for --lease-expiry"},
        CommandLineCase{
            "NoConnections", {"--max-connections", "0"}, 2, "bad value for --max-connections"},
        CommandLineCase{"BadBindAddress",
                        {"--bind", "not-an-address", "--port", "0", "--state-file", "state"},
                        1,
                        "bad bind address"},
        CommandLineCase{
            "StateFileIsADirectory", {"--state-file", ".", "--port", "0"}, 1, "not a regular file"},
        CommandLineCase{"StateFileInMissingDirectory",
                        {"--state-file", "missing/state", "--port", "0"},
                        1,
                        "cannot open missing/state"},
        CommandLineCase{"StateFileIsNoDatabase",
                        {"--state-file", "junk", "--port", "0"},
                        1,
                        "cannot use junk as lease database"}),
    [](const ::testing::TestParamInfo<CommandLineCase> &info) { return info.param.name; });

TEST_F(MasterServerTest, PortInUseStopsTheStart) {
    // Holding this socket keeps its UDP port taken, so the server must fail to bind that port and
    // exit with 1, naming the address and port in its output.
    UdpTestSocket taken("127.0.0.1");
    ASSERT_TRUE(taken.isOpen());
    const ProgramRun run =
        runMasterProgram({"--bind", "127.0.0.1", "--udp-port", std::to_string(taken.port()),
                          "--tcp-port", "0", "--state-file", "state"},
                         directory() + "/output");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.output.find("cannot bind UDP 127.0.0.1:" + std::to_string(taken.port())),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace brindle::test

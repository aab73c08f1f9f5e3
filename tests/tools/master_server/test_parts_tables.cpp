// The server's tables driven with chosen times instead of sleeping: leases,
// live channels, rate limits, the log throttle and the state file.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel_registry.h"
#include "event_log.h"
#include "lease_store.h"
#include "master/master_wire_list.h"
#include "master_service.h"
#include "rate_limiter.h"
#include "socket_addresses.h"
#include "state_file.h"

namespace brindle::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const WallTime kWallStart{std::chrono::hours(24 * 365 * 50)};
const SteadyTime kSteadyStart{std::chrono::hours(1)};

TEST(LeaseStoreTest, NameBelongsToFirstCodeUntilUnusedForTheExpiry)
{
    LeaseStore store(seconds(10), 100);
    EXPECT_EQ(store.lease("#Lan", "a", kWallStart), LeaseOutcome::Granted);
    EXPECT_EQ(store.lease("#lAN", "b", kWallStart + seconds(1)), LeaseOutcome::Taken);
    EXPECT_EQ(store.verify("#LAN", "b", kWallStart + seconds(2)), VerifyOutcome::Taken);
    EXPECT_EQ(store.verify("#lan", "a", kWallStart + seconds(9)), VerifyOutcome::Match);
    // The verify renewed it, so nine seconds later it still holds.
    EXPECT_EQ(store.lease("#lan", "b", kWallStart + seconds(18)), LeaseOutcome::Taken);
    EXPECT_EQ(store.verify("#lan", "a", kWallStart + seconds(19)), VerifyOutcome::NotFound);
    EXPECT_EQ(store.lease("#lan", "b", kWallStart + seconds(19)), LeaseOutcome::Granted);
    EXPECT_EQ(store.lease("#lan", "b", kWallStart + seconds(20)), LeaseOutcome::Renewed);
    ASSERT_NE(store.find("#LAN", kWallStart + seconds(20)), nullptr);
    EXPECT_EQ(store.find("#LAN", kWallStart + seconds(20))->name, "#lan");
}

TEST(LeaseStoreTest, ClockSetBackKeepsLeasesAndExpiredOnesMakeRoom)
{
    LeaseStore store(seconds(10), 2);
    ASSERT_EQ(store.lease("#a", "a", kWallStart), LeaseOutcome::Granted);
    ASSERT_EQ(store.lease("#b", "b", kWallStart + seconds(5)), LeaseOutcome::Granted);
    EXPECT_EQ(store.lease("#c", "c", kWallStart + seconds(5)), LeaseOutcome::Full);
    EXPECT_EQ(store.verify("#a", "a", kWallStart - std::chrono::hours(1)), VerifyOutcome::Match);

    EXPECT_EQ(store.removeExpired(kWallStart + seconds(12)), std::vector<std::string>{"#a"});
    EXPECT_EQ(store.lease("#c", "c", kWallStart + seconds(12)), LeaseOutcome::Granted);
}

TEST(ChannelRegistryTest, ListsPublicLiveChannelsWithClientsBesideTheHost)
{
    ChannelRegistry registry(seconds(30));
    const auto host = ipv4("192.0.2.1", 5000);
    EXPECT_EQ(registry.announce({"#Zeta", "c", true, 3}, host, kSteadyStart),
              AnnounceOutcome::Registered);
    EXPECT_EQ(registry.announce({"#alpha", "c", true, 0}, host, kSteadyStart),
              AnnounceOutcome::Registered);
    EXPECT_EQ(registry.announce({"#hidden", "c", false, 5}, host, kSteadyStart),
              AnnounceOutcome::Registered);
    EXPECT_EQ(registry.announce({"#big", "c", true, 4294967295u}, host, kSteadyStart),
              AnnounceOutcome::Registered);
    EXPECT_EQ(registry.formatList(kSteadyStart), "#big 2147483647;#Zeta 2;#alpha 0;\r\n");

    EXPECT_EQ(registry.announce({"#zeta", "c", true, 1}, host, kSteadyStart + seconds(20)),
              AnnounceOutcome::Refreshed);
    EXPECT_EQ(registry.announce({"#zeta", "c", true, 1}, ipv4("192.0.2.1", 5001),
                                kSteadyStart + seconds(20)),
              AnnounceOutcome::Moved);
    EXPECT_EQ(registry.formatList(kSteadyStart + seconds(40)), "#zeta 0;\r\n");
    EXPECT_EQ(registry.find("#alpha", kSteadyStart + seconds(40)), nullptr);
    EXPECT_EQ(registry.removeSilent(kSteadyStart + seconds(40)).size(), 3u);
    EXPECT_EQ(registry.announce({"#alpha", "c", true, 1}, host, kSteadyStart + seconds(41)),
              AnnounceOutcome::Registered);
}

// A list the clients can take whole: bounded, busiest channels first, then
// by name among equals.
TEST(ChannelRegistryTest, ListIsBoundedWithTheBusiestChannelsFirst)
{
    ChannelRegistry registry(seconds(30));
    const auto host = ipv4("192.0.2.1", 5000);
    const uint32_t channels = kMaxListedChannels + 500;
    for (uint32_t i = 0; i < channels; ++i)
        registry.announce({"#c" + std::to_string(i), "c", true, i % 7 + 1}, host, kSteadyStart);
    const std::string list = registry.formatList(kSteadyStart);
    std::vector<brindle::ChannelListEntry> entries;
    ASSERT_EQ(brindle::readChannelList(list.data(), list.size(), entries),
              brindle::ChannelListReader::Step::Complete);
    ASSERT_EQ(entries.size(), kMaxListedChannels);
    EXPECT_STREQ(entries[0].name, "#c1000");  // 6 clients, first by name
    for (size_t i = 1; i < entries.size(); ++i) {
        ASSERT_GE(entries[i - 1].clients, entries[i].clients);
        if (entries[i - 1].clients == entries[i].clients) {
            ASSERT_LT(std::string(entries[i - 1].name), std::string(entries[i].name));
        }
    }
}

TEST(RateLimiterTest, AllowsABurstThenTheRatePerSource)
{
    RateLimiter limiter({2.0, 3.0});
    const auto a = ipv4("198.51.100.1", 1);
    const auto b = ipv4("198.51.100.2", 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow(a, kSteadyStart)) << i;
    EXPECT_FALSE(limiter.allow(a, kSteadyStart));
    // Another port of the same address is the same source.
    EXPECT_FALSE(limiter.allow(ipv4("198.51.100.1", 2), kSteadyStart));
    EXPECT_TRUE(limiter.allow(b, kSteadyStart));
    EXPECT_TRUE(limiter.allow(a, kSteadyStart + milliseconds(500)));
    EXPECT_FALSE(limiter.allow(a, kSteadyStart + milliseconds(500)));
    // Refill stops at the burst.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow(a, kSteadyStart + seconds(100))) << i;
    EXPECT_FALSE(limiter.allow(a, kSteadyStart + seconds(100)));
}

TEST(EventLogTest, ThrottleCountsWhatItHoldsBack)
{
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EventLog log(file);
    for (size_t i = 0; i < kLogLinesPerInterval + 5; ++i)
        log.writeThrottled(EventKind::BadRequest, "junk", kSteadyStart);
    log.writeThrottled(EventKind::Channel, "other kind", kSteadyStart);
    log.writeThrottled(EventKind::BadRequest, "junk again", kSteadyStart + kLogThrottleInterval);

    std::rewind(file);
    std::string text;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    std::fclose(file);
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, kLogLinesPerInterval + 2);
    EXPECT_NE(text.find("other kind"), std::string::npos);
    EXPECT_NE(text.find("junk again (5 more like this were not logged)"), std::string::npos);
    EXPECT_EQ(printable("a b\x01\\"), "a\\x20b\\x01\\x5c");
}

// A directory of its own for each state file test, removed afterwards.
class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/brindle-master-state-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override
    {
        ::chmod(directory_.c_str(), 0700);
        for (const char *name : {"/state", "/state.tmp"})
            ::unlink((directory_ + name).c_str());
        ::rmdir(directory_.c_str());
    }
    std::string path() const { return directory_ + "/state"; }
    std::string read() const
    {
        std::ifstream file(path(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string directory_;
};

TEST_F(StateFileTest, SavedLeasesComeBack)
{
    LeaseStore store(seconds(100), 10);
    ASSERT_EQ(store.lease("#Lan", "code1", kWallStart), LeaseOutcome::Granted);
    ASSERT_EQ(store.lease("#\xe9t\xe9", "code2", kWallStart + milliseconds(1234)),
              LeaseOutcome::Granted);
    const StateFile file(path());
    std::string error;
    ASSERT_TRUE(file.save(store, &error)) << error;
    EXPECT_NE(::access((path() + ".tmp").c_str(), F_OK), 0);

    LeaseStore restored(seconds(100), 10);
    const LoadReport report = file.load(restored, kWallStart + seconds(2));
    EXPECT_EQ(report.result, LoadResult::Loaded);
    EXPECT_EQ(report.restored, 2u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(restored.verify("#lan", "code1", kWallStart + seconds(2)), VerifyOutcome::Match);
    ASSERT_NE(restored.find("#\xc9T\xc9", kWallStart + seconds(2)), nullptr);
    // The time of last use comes back to the millisecond, so expiry goes on.
    EXPECT_EQ(restored.find("#\xe9t\xe9", kWallStart)->lastUsed, kWallStart + milliseconds(1234));
}

TEST_F(StateFileTest, MissingFileIsAFirstStart)
{
    LeaseStore store(seconds(100), 10);
    EXPECT_EQ(StateFile(path()).load(store, kWallStart).result, LoadResult::Missing);
}

TEST_F(StateFileTest, FailedSaveLeavesTheOldFile)
{
    LeaseStore store(seconds(100), 10);
    ASSERT_EQ(store.lease("#old", "code", kWallStart), LeaseOutcome::Granted);
    const StateFile file(path());
    std::string error;
    ASSERT_TRUE(file.save(store, &error)) << error;
    const std::string before = read();

    // A directory in the temporary file's place makes the write fail.
    ASSERT_EQ(::mkdir((path() + ".tmp").c_str(), 0700), 0);
    ASSERT_EQ(store.lease("#new", "code", kWallStart), LeaseOutcome::Granted);
    EXPECT_FALSE(file.save(store, &error));
    EXPECT_NE(error.find("state.tmp"), std::string::npos) << error;
    ::rmdir((path() + ".tmp").c_str());
    EXPECT_EQ(read(), before);
}

TEST(LeaseTextTest, SkipsDamagedLinesAndStopsAtTheCap)
{
    LeaseStore store(seconds(100), 2);
    const std::string text = "brindle-master leases 1\n"
                             "#a code 1000\n"
                             "#b code\n"
                             "#c code 1000 extra\n"
                             "#d code 10x0\n"
                             "#e code 1000\n"
                             "#f code 1000\n"
                             "\n";
    const LoadReport report = parseLeases(text, store, WallTime(milliseconds(2000)));
    EXPECT_EQ(report.restored, 2u);
    EXPECT_EQ(report.skipped, 4u);
    EXPECT_NE(store.find("#e", WallTime(milliseconds(2000))), nullptr);
}

TEST(MasterServiceTest, DatagramsFromPortZeroRegisterNothing)
{
    std::FILE *sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    EventLog log(sink);
    MasterService service(ServerOptions{}, log);
    const Instant now{kSteadyStart, kWallStart};
    ASSERT_EQ(service.answer("lease-channel #lan code", ipv4("192.0.2.1", 40000), now), "ok\r\n");
    const std::string host = "host #lan code -public 1 -players 2";
    const auto *bytes = reinterpret_cast<const uint8_t *>(host.data());

    service.receive(bytes, host.size(), ipv4("192.0.2.1", 0), now);
    EXPECT_EQ(service.answer("lookup-channel #lan", ipv4("192.0.2.2", 1), now), "not-found\r\n");
    service.receive(bytes, host.size(), ipv4("192.0.2.1", 5000), now);
    EXPECT_EQ(service.answer("lookup-channel #lan", ipv4("192.0.2.2", 1), now),
              "192.0.2.1 5000\r\n");
    const std::string join = "join #lan";
    EXPECT_FALSE(service.receive(reinterpret_cast<const uint8_t *>(join.data()), join.size(),
                                 ipv4("198.51.100.7", 0), now));
    std::fclose(sink);
}

}  // namespace
}  // namespace brindle::server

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
#include "lease_database.h"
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

// The same fixed start times as in the service tests.
const WallTime kWallStart{std::chrono::hours(24 * 365 * 50)};
const SteadyTime kSteadyStart{std::chrono::hours(1)};

// Read from the tests below: a confirmed lease lapses 10 s after last use, an unconfirmed one 4 s
// after its grant, the table holds 100 leases and each source 3.
const LeaseLimits kLimits{seconds(10), seconds(4), 100, 3};

// The default source "s" is what LeaseDatabaseTest expects to read back.
Lease leaseAt(const char *name, const char *code, WallTime when, const char *source = "s") {
    return makeLease(name, code, source, when);
}

TEST(LeaseStoreTest, ConfirmedLeaseLivesWhileUsedUnconfirmedOneLapses) {
    LeaseStore store(kLimits);
    store.grant(leaseAt("#Lan", "a", kWallStart));
    store.grant(leaseAt("#idle", "a", kWallStart));
    // "#lAN" finds "#Lan": lookups ignore letter case.
    Lease *lan = store.findLive("#lAN", kWallStart + seconds(1));
    ASSERT_NE(lan, nullptr);
    EXPECT_TRUE(LeaseStore::codeMatches(*lan, "a"));
    EXPECT_FALSE(LeaseStore::codeMatches(*lan, "b"));
    EXPECT_FALSE(LeaseStore::codeMatches(*lan, ""));
    lan->confirmed = true;
    // Use renews a confirmed lease; an unconfirmed one lapses regardless.
    LeaseStore::renew(*lan, kWallStart + seconds(9));
    // #idle is renewed at 3 s yet removed at 5 s, 4 s after its grant, so renewal does not extend
    // an unconfirmed lease.
    LeaseStore::renew(*store.findLive("#idle", kWallStart + seconds(3)), kWallStart + seconds(3));
    // removeExpired returns the names it removed; #lan, confirmed and used at 9 s, is not among
    // them.
    EXPECT_EQ(store.removeExpired(kWallStart + seconds(5)), std::vector<std::string>{"#idle"});
    // Used at 9 s with a 10 s life, the lease is still found at 18 s and gone at 19 s, exactly 10
    // s later.
    EXPECT_NE(store.find("#lan", kWallStart + seconds(18)), nullptr);
    EXPECT_EQ(store.find("#lan", kWallStart + seconds(19)), nullptr);
    // A clock set back keeps leases live.
    EXPECT_NE(store.find("#lan", kWallStart - std::chrono::hours(1)), nullptr);
}

// Two leases with the same code get different salts and so different hashes, while hashing the
// code with the stored salt gives the stored hash.
TEST(LeaseStoreTest, CodesAreKeptOnlyAsSaltedHashes) {
    const Lease first = leaseAt("#a", "samecode", kWallStart);
    const Lease second = leaseAt("#b", "samecode", kWallStart);
    EXPECT_NE(first.salt, second.salt);
    EXPECT_NE(first.hash, second.hash);
    EXPECT_EQ(first.hash, hashCode("samecode", first.salt));
}

TEST(LeaseStoreTest, EachSourceHoldsABoundedShareAndAFullTableMakesRoom) {
    // The table holds 4 leases and each source 3.
    LeaseStore store(LeaseLimits{seconds(10), seconds(4), 4, 3});
    for (const char *name : {"#a1", "#a2", "#a3"})
        store.grant(leaseAt(name, "c", kWallStart, "A"));
    EXPECT_EQ(store.checkGrant("#a4", "A"), GrantCheck::SourceFull);
    EXPECT_EQ(store.leasesOf("A"), 3u);
    store.grant(leaseAt("#b1", "c", kWallStart, "B"));
    EXPECT_EQ(store.checkGrant("#c1", "C"), GrantCheck::Full);
    // The oldest unhosted lease of the source holding the most goes first,
    // and only for a source holding fewer.
    store.findLive("#a1", kWallStart)->confirmed = true;
    // The argument is how many leases the asking source holds: with 0, A's 3 are more; with 3, no
    // source holds more, so there is no candidate.
    const Lease *candidate = store.evictionCandidate(0);
    ASSERT_NE(candidate, nullptr);
    EXPECT_EQ(candidate->name, "#a2");
    EXPECT_EQ(store.evictionCandidate(3), nullptr);
    // Release also ignores case and reports true when it removes a lease.
    ASSERT_TRUE(store.release("#A2"));
    EXPECT_EQ(store.leasesOf("A"), 2u);
    EXPECT_EQ(store.checkGrant("#c1", "C"), GrantCheck::Ok);
}

TEST(ChannelRegistryTest, ListsPublicLiveChannelsWithClientsBesideTheHost) {
    // Channels silent for 30 s fall out.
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
    // Only public channels are listed, each as "name count;" and the whole ended by "\r\n",
    // busiest first. The count leaves out the host: 3 players give 2, 0 gives 0, and 4294967295 is
    // capped at 2147483647.
    EXPECT_EQ(registry.formatList(kSteadyStart), "#big 2147483647;#Zeta 2;#alpha 0;\r\n");

    // "#zeta" is the same channel as "#Zeta"; the list afterwards shows the newer spelling.
    EXPECT_EQ(registry.announce({"#zeta", "c", true, 1}, host, kSteadyStart + seconds(20)),
              AnnounceOutcome::Refreshed);
    // The same address with another port counts as a move, not a refresh.
    EXPECT_EQ(registry.announce({"#zeta", "c", true, 1}, ipv4("192.0.2.1", 5001),
                                kSteadyStart + seconds(20)),
              AnnounceOutcome::Moved);
    // At 40 s only #zeta, refreshed at 20 s, is within 30 s; its one player leaves 0 clients.
    EXPECT_EQ(registry.formatList(kSteadyStart + seconds(40)), "#zeta 0;\r\n");
    EXPECT_EQ(registry.find("#alpha", kSteadyStart + seconds(40)), nullptr);
    // Three channels are removed: #alpha, #hidden and #big, all silent since the start.
    EXPECT_EQ(registry.removeSilent(kSteadyStart + seconds(40)).size(), 3u);
    EXPECT_EQ(registry.announce({"#alpha", "c", true, 1}, host, kSteadyStart + seconds(41)),
              AnnounceOutcome::Registered);
}

// A list the clients can take whole: bounded, busiest channels first, then
// by name among equals.
TEST(ChannelRegistryTest, ListIsBoundedWithTheBusiestChannelsFirst) {
    ChannelRegistry registry(seconds(30));
    const auto host = ipv4("192.0.2.1", 5000);
    // Channel i has i%7+1 players, hence 0 to 6 clients, and 500 more channels than the list may
    // hold.
    const uint32_t channels = kMaxListedChannels + 500;
    for (uint32_t i = 0; i < channels; ++i)
        registry.announce({"#c" + std::to_string(i), "c", true, i % 7 + 1}, host, kSteadyStart);
    const std::string list = registry.formatList(kSteadyStart);
    std::vector<brindle::ChannelListEntry> entries;
    // The client-side reader must take the whole list in one piece.
    ASSERT_EQ(brindle::readChannelList(list.data(), list.size(), entries),
              brindle::ChannelListReader::Step::Complete);
    ASSERT_EQ(entries.size(), kMaxListedChannels);
    // Names compare as text, so among the channels with 6 clients "#c1000" comes before "#c13".
    EXPECT_STREQ(entries[0].name, "#c1000");  // 6 clients, first by name
    for (size_t i = 1; i < entries.size(); ++i) {
        ASSERT_GE(entries[i - 1].clients, entries[i].clients);
        if (entries[i - 1].clients == entries[i].clients) {
            ASSERT_LT(std::string(entries[i - 1].name), std::string(entries[i].name));
        }
    }
}

TEST(RateLimiterTest, AllowsABurstThenTheRatePerSource) {
    // A rate of 2 tokens a second and a burst of 3.
    RateLimiter limiter({2.0, 3.0});
    const auto a = ipv4("198.51.100.1", 1);
    const auto b = ipv4("198.51.100.2", 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow(a, kSteadyStart)) << i;
    EXPECT_FALSE(limiter.allow(a, kSteadyStart));
    // Another port of the same address is the same source.
    EXPECT_FALSE(limiter.allow(ipv4("198.51.100.1", 2), kSteadyStart));
    EXPECT_TRUE(limiter.allow(b, kSteadyStart));
    // Half a second at 2 per second refills exactly one token.
    EXPECT_TRUE(limiter.allow(a, kSteadyStart + milliseconds(500)));
    EXPECT_FALSE(limiter.allow(a, kSteadyStart + milliseconds(500)));
    // Refill stops at the burst.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow(a, kSteadyStart + seconds(100))) << i;
    EXPECT_FALSE(limiter.allow(a, kSteadyStart + seconds(100)));
}

// Where a source's bucket lies depends on the process's random salt, so
// each case runs on many tables. Seven sources are active in a table of
// eight slots, fewer than a source's run of slots holds.
TEST(RateLimiterTest, ActiveSourcesNeverShareTheTableWithANewcomer) {
    // Each source has rate 1 and burst 5, and the table has eight slots.
    constexpr int kTables = 50;
    constexpr size_t kSlots = 8;
    constexpr RateLimit kLimit{1.0, 5.0};
    const auto source = [](int n) { return ipv4(("198.51.100." + std::to_string(n)).c_str(), 1); };
    for (int table = 0; table < kTables; ++table) {
        RateLimiter limiter(kLimit, kSlots);
        for (int s = 1; s <= 7; ++s) {
            // Each of the seven sources spends its whole burst of 5.
            for (int i = 0; i < 5; ++i)
                ASSERT_TRUE(limiter.allow(source(s), kSteadyStart)) << table << " " << s;
        }
        // A newcomer gets its whole burst, however the others emptied theirs.
        const auto newcomer = source(8);
        // hasToken spends nothing: five allows still succeed after it.
        EXPECT_TRUE(limiter.hasToken(newcomer, kSteadyStart)) << table;
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(limiter.allow(newcomer, kSteadyStart)) << table << " " << i;
        EXPECT_FALSE(limiter.allow(newcomer, kSteadyStart)) << table;
    }
    // A source whose share is spent gets no fresh one when a slot nearer its
    // hash falls idle.
    for (int table = 0; table < kTables; ++table) {
        RateLimiter limiter(kLimit, kSlots);
        // Here each of the seven takes a single token.
        for (int s = 1; s <= 7; ++s)
            ASSERT_TRUE(limiter.allow(source(s), kSteadyStart)) << table << " " << s;
        const auto spender = source(8);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(limiter.allow(spender, kSteadyStart)) << table << " " << i;
        // 1.5 s at 1 token a second refills one whole token: one allow succeeds and the next
        // fails.
        const SteadyTime later = kSteadyStart + milliseconds(1500);
        EXPECT_TRUE(limiter.allow(spender, later)) << table;
        EXPECT_FALSE(limiter.allow(spender, later)) << table;
        EXPECT_FALSE(limiter.hasToken(spender, later)) << table;
    }
}

TEST(EventLogTest, ThrottleCountsWhatItHoldsBack) {
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EventLog log(file);
    // The limit plus 5 lines of one kind within one interval, so 5 are held back.
    for (size_t i = 0; i < kLogLinesPerInterval + 5; ++i)
        log.writeThrottled(EventKind::BadRequest, "junk", kSteadyStart);
    log.writeThrottled(EventKind::Channel, "other kind", kSteadyStart);
    log.writeThrottled(EventKind::BadRequest, "junk again", kSteadyStart + kLogThrottleInterval);

    // Rewind first, since writing left the position at the end.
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
    // The limit's lines, the other kind's line and the next interval's line: limit + 2 lines.
    EXPECT_EQ(lines, kLogLinesPerInterval + 2);
    EXPECT_NE(text.find("other kind"), std::string::npos);
    EXPECT_NE(text.find("junk again (5 more like this were not logged)"), std::string::npos);
    // A blank, a control byte and a backslash become \xHH: \x20, \x01 and \x5c, while 'a' and 'b'
    // stay as they are.
    EXPECT_EQ(printable("a b\x01\\"), "a\\x20b\\x01\\x5c");
}

// A directory of its own for each database test, removed afterwards.
class LeaseDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so pattern ends up holding the path it created.
        char pattern[] = "/tmp/brindle-master-db-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        // Removes the state file and its -wal and -shm side files, then the directory; rmdir fails
        // if anything else is left.
        for (const char *name : {"/state", "/state-wal", "/state-shm"})
            ::unlink((directory_ + name).c_str());
        ::rmdir(directory_.c_str());
    }
    std::string path() const { return directory_ + "/state"; }

    std::string directory_;
};

TEST_F(LeaseDatabaseTest, ChangesComeBackAfterReopening) {
    std::string error;
    {
        auto db = LeaseDatabase::open(path(), &error);
        ASSERT_TRUE(db) << error;
        Lease lan = leaseAt("#Lan", "code1", kWallStart);
        lan.confirmed = true;
        ASSERT_TRUE(db->put(lan));
        ASSERT_TRUE(db->put(leaseAt("#\xe9t\xe9", "code2", kWallStart + milliseconds(1234))));
        ASSERT_TRUE(db->put(leaseAt("#gone", "code3", kWallStart)));
        // remove takes a list of names and ignores case, so "#GONE" removes "#gone".
        ASSERT_TRUE(db->remove({"#GONE"}));
        // touch sets #lan's last use to 2 s after the start, which the reload reads back.
        ASSERT_TRUE(db->touch({{"#lan", kWallStart + seconds(2)}}));
    }
    auto db = LeaseDatabase::open(path(), &error);
    ASSERT_TRUE(db) << error;
    LeaseStore restored(kLimits);
    LoadReport report;
    ASSERT_TRUE(db->load(restored, kWallStart + seconds(3), &report, &error)) << error;
    // #Lan and the second lease come back; #gone does not.
    EXPECT_EQ(report.restored, 2u);
    const Lease *lan = restored.find("#LAN", kWallStart + seconds(3));
    ASSERT_NE(lan, nullptr);
    EXPECT_TRUE(LeaseStore::codeMatches(*lan, "code1"));
    EXPECT_TRUE(lan->confirmed);
    EXPECT_EQ(lan->lastUsed, kWallStart + seconds(2));
    EXPECT_EQ(lan->source, "s");
    EXPECT_EQ(restored.leasesOf("s"), 2u);
    // Lookup with bytes 0xC9 finds the name written with 0xE9.
    ASSERT_NE(restored.find("#\xc9T\xc9", kWallStart + seconds(3)), nullptr);
    EXPECT_EQ(restored.find("#gone", kWallStart + seconds(3)), nullptr);
}

TEST(LeaseTextTest, SkipsDamagedLinesAndStopsAtTheCap) {
    // The table holds only 2 leases.
    LeaseStore store(LeaseLimits{seconds(100), seconds(1), 2, 100});
    const std::string text =
        "brindle-master leases 1\n"
        "#a code 1000\n"
        "#b code\n"
        "#c code 1000 extra\n"
        "#d code 10x0\n"
        "#e code 1000\n"
        "#f code 1000\n"
        "\n";
    const TextLoadReport report = parseLeases(text, store, WallTime(milliseconds(2000)));
    EXPECT_EQ(report.restored, 2u);
    // #b lacks a field, #c has one too many, #d has a bad number, and #f arrives after the table
    // holds 2; the empty last line counts as neither.
    EXPECT_EQ(report.skipped, 4u);
    EXPECT_NE(store.find("#e", WallTime(milliseconds(2000))), nullptr);
}

TEST(MasterServiceTest, DatagramsFromPortZeroRegisterNothing) {
    std::FILE *sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    EventLog log(sink);
    MasterService service(ServerOptions{}, log);
    const Instant now{kSteadyStart, kWallStart};
    ASSERT_EQ(service.answer("lease-channel #lan code", ipv4("192.0.2.1", 40000), now), "ok\r\n");
    const std::string host = "host #lan code -public 1 -players 2";
    const auto *bytes = reinterpret_cast<const uint8_t *>(host.data());

    // A host datagram from port 0 registers nothing, while the same bytes from port 5000 do.
    service.receive(bytes, host.size(), ipv4("192.0.2.1", 0), now);
    EXPECT_EQ(service.answer("lookup-channel #lan", ipv4("192.0.2.2", 1), now), "not-found\r\n");
    service.receive(bytes, host.size(), ipv4("192.0.2.1", 5000), now);
    EXPECT_EQ(service.answer("lookup-channel #lan", ipv4("192.0.2.2", 1), now),
              "192.0.2.1 5000\r\n");
    const std::string join = "join #lan";
    // receive reports false for a join sent from port 0.
    EXPECT_FALSE(service.receive(reinterpret_cast<const uint8_t *>(join.data()), join.size(),
                                 ipv4("198.51.100.7", 0), now));
    std::fclose(sink);
}

}  // namespace
}  // namespace brindle::server

// Ownership rules of the service, driven with chosen sources and times:
// the right code is taken from any address whatever was guessed before, and
// only the owning code releases a channel.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "event_log.h"
#include "master_service.h"
#include "socket_addresses.h"

namespace brindle::server {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The wall start is 24*365*50 = 438000 hours past the clock's zero and the steady start one hour,
// so every run sees the same fixed times.
const WallTime kWallStart{std::chrono::hours(24 * 365 * 50)};
const SteadyTime kSteadyStart{std::chrono::hours(1)};
// Two 40-character codes that differ in every byte, so kWrong never matches a lease taken with
// kOwner.
const std::string kOwner(40, 'a');
const std::string kWrong(40, 'b');

class ServiceFixture : public ::testing::Test {
protected:
    // The sink is closed only when fopen gave a file; log_ and service_ were built on it before
    // any test ran.
    void TearDown() override {
        if (sink_ != nullptr)
            std::fclose(sink_);
    }

    // Every reply of answer ends in "\r\n", as MasterServiceTest shows, so dropping the last two
    // characters leaves bare words such as "ok" or "taken" to compare.
    std::string ask(const std::string &line, const sockaddr_storage &from) {
        std::string reply = service_.answer(line, from, now_);
        return reply.substr(0, reply.size() - 2);
    }
    void announce(const std::string &channel, const std::string &code,
                  const sockaddr_storage &from) {
        // A well-formed host datagram with the public flag 1 and one player; the address passed as
        // from is what lookup-channel later reports for the channel.
        const std::string text = "host " + channel + " " + code + " -public 1 -players 1";
        service_.receive(reinterpret_cast<const uint8_t *>(text.data()), text.size(), from, now_);
    }
    // Both clocks move by the same step, so steady and wall time never drift apart within a test.
    void advance(std::chrono::milliseconds step) {
        now_.steady += step;
        now_.wall += step;
    }
    // Spends the channel's wrong guesses, one from each of many addresses.
    void guessFromMany(const std::string &channel, int guesses) {
        // Guess i comes from 198.51.100.(i+1), so each address makes a single wrong guess and the
        // spent budget is the channel's rather than one source's.
        for (int i = 0; i < guesses; ++i) {
            const std::string address = "198.51.100." + std::to_string(i + 1);
            EXPECT_EQ(ask("verify-channel " + channel + " " + kWrong, ipv4(address.c_str(), 1)),
                      "taken");
        }
    }

    // Members are initialised in declaration order: sink_ is opened before log_ takes it, and log_
    // exists before service_ is built on it.
    std::FILE *sink_ = std::fopen("/dev/null", "w");
    EventLog log_{sink_};
    MasterService service_{ServerOptions{}, log_};
    // Every ask and announce passes now_, so only advance changes the time the service sees.
    Instant now_{kSteadyStart, kWallStart};
    const sockaddr_storage owner_ = ipv4("192.0.2.1", 40000);
    // The owner's host announces from port 5000; owner_ is the address that took the lease.
    const sockaddr_storage ownerHost_ = ipv4("192.0.2.9", 5000);
    const sockaddr_storage stranger_ = ipv4("203.0.113.5", 40000);
};

// The channel's guess budget is emptied twice, and both times the owning code still verifies and
// re-leases from addresses never seen before.
TEST_F(ServiceFixture, ChannelOutOfGuessesStillTakesTheRightCodeFromANewAddress) {
    ASSERT_EQ(ask("lease-channel #lan " + kOwner, owner_), "ok");
    // burst + 1 guesses, one more than the burst, so the channel's budget is already spent when
    // the owner asks.
    guessFromMany("#lan", static_cast<int>(kChannelGuessLimit.burst) + 1);
    // The owner, now at an address nobody has seen, is never locked out.
    EXPECT_EQ(ask("verify-channel #lan " + kOwner, stranger_), "ok");
    guessFromMany("#lan", static_cast<int>(kChannelGuessLimit.burst) + 1);
    // Asking for a lease with the owning code on a channel already leased answers "ok" rather than
    // "taken".
    EXPECT_EQ(ask("lease-channel #lan " + kOwner, ipv4("203.0.113.99", 1)), "ok");
    EXPECT_EQ(ask("verify-channel #lan " + kOwner, owner_), "ok");
    // Wrong codes stay wrong however the budgets stand.
    EXPECT_EQ(ask("verify-channel #lan " + kWrong, owner_), "taken");
    // Five minutes gives budgets time to refill, and the wrong code must still be refused.
    advance(minutes(5));
    EXPECT_EQ(ask("verify-channel #lan " + kWrong, ipv4("203.0.113.98", 1)), "taken");
}

// Fifty wrong guesses leave the channel's host where it is; only announcements carrying the owning
// code move it, whether to a new port or to a new address.
TEST_F(ServiceFixture, ChannelUnderAttackMovesOnlyWithTheRightCode) {
    ASSERT_EQ(ask("lease-channel #lan " + kOwner, owner_), "ok");
    announce("#lan", kOwner, ownerHost_);
    guessFromMany("#lan", 50);
    // Announcements with wrong codes move nothing.
    announce("#lan", kWrong, ipv4("203.0.113.77", 5000));
    // Lookup answers with the host's address and port, separated by one blank.
    EXPECT_EQ(ask("lookup-channel #lan", stranger_), "192.0.2.9 5000");
    // Same address as the host but another port, so the verifying client is not the announcing
    // socket.
    EXPECT_EQ(ask("verify-channel #lan " + kOwner, ipv4("192.0.2.9", 41000)), "ok");
    announce("#lan", kOwner, ipv4("192.0.2.9", 5001));
    EXPECT_EQ(ask("lookup-channel #lan", stranger_), "192.0.2.9 5001");
    // The owner's host, moved to an address never seen, takes the channel along.
    announce("#lan", kOwner, ipv4("203.0.113.78", 5000));
    EXPECT_EQ(ask("lookup-channel #lan", stranger_), "203.0.113.78 5000");
}

TEST_F(ServiceFixture, SourceOutOfGuessesStillHasTheRightCodeAccepted) {
    // One more channel than the source burst: a single wrong guess on each from stranger_ empties
    // the source's budget while no channel takes more than one.
    const int channels = static_cast<int>(kSourceGuessLimit.burst) + 1;
    for (int i = 0; i < channels; ++i) {
        const std::string owner = "192.0.2." + std::to_string(10 + i);
        ASSERT_EQ(
            ask("lease-channel #c" + std::to_string(i) + " " + kOwner, ipv4(owner.c_str(), 1)),
            "ok");
    }
    // One wrong guess per channel spends the source's budget, not a channel's.
    for (int i = 0; i < channels; ++i)
        EXPECT_EQ(ask("verify-channel #c" + std::to_string(i) + " " + kWrong, stranger_), "taken");
    const std::string last = "#c" + std::to_string(channels - 1);
    // stranger_'s budget is spent by now, yet the right code is still accepted from it and from a
    // fresh address.
    EXPECT_EQ(ask("verify-channel " + last + " " + kOwner, stranger_), "ok");
    EXPECT_EQ(ask("verify-channel " + last + " " + kOwner, ipv4("203.0.113.6", 1)), "ok");
}

// line may hold the placeholder OWNER; want is the reply expected, and stillLeased tells whether
// the lease should survive the release.
struct ReleaseCase {
    const char *name;
    const char *line;
    const char *want;
    bool stillLeased;
};

class ReleaseTest : public ServiceFixture, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, OnlyTheOwningCodeFreesTheChannel) {
    ASSERT_EQ(ask("lease-channel #lan " + kOwner, owner_), "ok");
    announce("#lan", kOwner, ownerHost_);
    std::string line = GetParam().line;
    // Only the first "OWNER", five characters, is replaced by the 40-character code; lines without
    // it are sent as written.
    const size_t owner = line.find("OWNER");
    if (owner != std::string::npos)
        line.replace(owner, 5, kOwner);
    // The release comes from stranger_, never the leasing address, so only the code decides the
    // outcome.
    EXPECT_EQ(ask(line, stranger_), GetParam().want);
    // Leasing with another code from a fresh address shows whether the lease survived: "taken"
    // while it stands, "ok" once it is freed.
    EXPECT_EQ(ask("lease-channel #lan " + kWrong, ipv4("203.0.113.9", 1)),
              GetParam().stillLeased ? "taken" : "ok");
    // A freed channel also loses its host, so lookup finds nothing after the release.
    if (!GetParam().stillLeased) {
        EXPECT_EQ(ask("lookup-channel #lan", stranger_), "not-found");
    }
}

// "#LAN" in capitals frees "#lan", so release matches names without regard to case; a missing code
// answers "not-found", not "taken".
INSTANTIATE_TEST_SUITE_P(
    Ownership, ReleaseTest,
    ::testing::Values(ReleaseCase{"OwningCode", "release-channel #LAN OWNER", "ok", false},
                      ReleaseCase{"WrongCode", "release-channel #lan wrong", "taken", true},
                      ReleaseCase{"UnknownChannel", "release-channel #other OWNER", "not-found",
                                  true},
                      ReleaseCase{"MissingCode", "release-channel #lan", "not-found", true}),
    [](const ::testing::TestParamInfo<ReleaseCase> &info) { return info.param.name; });

}  // namespace
}  // namespace brindle::server

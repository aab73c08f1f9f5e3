// The kick list: five minutes, matched by IP address alone.

#include <chrono>

#include <gtest/gtest.h>

#include "app/core/kick_list.h"
#include "common/net/socket_address.h"
#include "support/fake_clock.h"

namespace brindle {
namespace {

using std::chrono::milliseconds;

SocketAddress at(const char *host, uint16_t port) {
    return SocketAddress::fromNumeric(host, port);
}

TEST(KickList, MatchesTheIpAddressWhateverThePort) {
    test::FakeClock clock;
    KickList list(clock);
    ASSERT_TRUE(list.add(at("::ffff:192.0.2.7", 40000)));
    EXPECT_TRUE(list.contains(at("::ffff:192.0.2.7", 40001)));
    EXPECT_FALSE(list.contains(at("::ffff:192.0.2.8", 40000)));
    // Another family is another address, even for the same IPv4 host.
    EXPECT_FALSE(list.contains(at("192.0.2.7", 40000)));
    EXPECT_FALSE(list.contains(SocketAddress()));

    ASSERT_TRUE(list.add(at("2001:db8::5", 1)));
    EXPECT_TRUE(list.contains(at("2001:db8::5", 2)));
    EXPECT_FALSE(list.contains(at("2001:db8::6", 1)));
}

TEST(KickList, KickingTheSameAddressTwiceAddsOneEntry) {
    test::FakeClock clock;
    KickList list(clock);
    EXPECT_TRUE(list.add(at("192.0.2.7", 1)));
    clock.advance(milliseconds(1000));
    EXPECT_FALSE(list.add(at("192.0.2.7", 2)));
    EXPECT_EQ(list.size(), 1u);
}

TEST(KickList, EntryHoldsExactlyFiveMinutes) {
    test::FakeClock clock;
    KickList list(clock);
    ASSERT_TRUE(list.add(at("192.0.2.7", 1)));
    clock.advance(kKickListLifetime);
    EXPECT_TRUE(list.contains(at("192.0.2.7", 1)));
    clock.advance(milliseconds(1));
    EXPECT_FALSE(list.contains(at("192.0.2.7", 1)));
    EXPECT_EQ(list.size(), 0u);
    // Once expired the address can be kicked afresh.
    EXPECT_TRUE(list.add(at("192.0.2.7", 1)));
}

TEST(KickList, AMatchLeavesOlderExpiredEntriesForLater) {
    test::FakeClock clock;
    KickList list(clock);
    ASSERT_TRUE(list.add(at("192.0.2.1", 1)));
    clock.advance(milliseconds(200000));
    ASSERT_TRUE(list.add(at("192.0.2.2", 1)));
    clock.advance(milliseconds(200000));
    // The newer entry matches first; the expired one behind it stays.
    EXPECT_TRUE(list.contains(at("192.0.2.2", 1)));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_FALSE(list.contains(at("192.0.2.3", 1)));
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace brindle

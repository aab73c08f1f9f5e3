// The server's answers as the project's own client functions read them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/master_client.h"
#include "master/master_wire.h"
#include "master_server_fixture.h"
#include "support/udp_test_socket.h"

namespace brindle::test {
namespace {

// Two different 40-character codes: kOwner leases names first in each test, and kOther stands for
// a rival code.
constexpr char kOwner[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kOther[] = "fedcba9876543210fedcba9876543210fedcba98";

// Result of one lookup; the defaults (Unreachable and port 0) hold for any field that
// lookupChannel does not write.
struct Lookup {
    LookupResult result = LookupResult::Unreachable;
    std::string host;
    uint16_t port = 0;
};

// Sends a lookup for channel to the server at the given address and port, and returns the result
// with the host text and port that the client filled in. socketAddress fills address and gives its
// length, so the same call reaches an IPv4 or an IPv6 server.
Lookup lookupAt(const char *server, uint16_t serverPort, const char *channel) {
    sockaddr_storage address;
    const socklen_t length = socketAddress(server, serverPort, &address);
    // Zeroed, so lookup.host reads as empty when the client writes no host text.
    char host[256] = {};
    Lookup lookup;
    lookup.result = lookupChannel(channel, reinterpret_cast<sockaddr *>(&address), length, host,
                                  sizeof host, &lookup.port, kClientTimeout);
    lookup.host = host;
    return lookup;
}

// Formats a host announcement and sends it from the host socket to the server's UDP port, at the
// loopback address of the socket's own family. Returns false when formatting yields no text or the
// send fails.
bool announceHost(const UdpTestSocket &host, uint16_t serverPort, const char *channel,
                  const char *code, bool hidden, unsigned players) {
    char text[kAnnouncementBufferSize] = {};
    const size_t length = formatHostAnnouncement(text, sizeof text, channel, code, hidden, players);
    const char *server = host.family() == AF_INET6 ? "::1" : "127.0.0.1";
    return length > 0 && host.sendTo(std::string(text, length), server, serverPort);
}

// Same as announceHost, but for a join; what is either a channel name or an address, as JoinTest
// uses both.
bool announceJoin(const UdpTestSocket &joiner, uint16_t serverPort, const char *what) {
    char text[kAnnouncementBufferSize] = {};
    const size_t length = formatJoinAnnouncement(text, sizeof text, what);
    const char *server = joiner.family() == AF_INET6 ? "::1" : "127.0.0.1";
    return length > 0 && joiner.sendTo(std::string(text, length), server, serverPort);
}

std::string textOf(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Ownership: whatever others send, the first code keeps the name.
enum class Ask { Lease, Verify };

// One probe of a name's ownership: the request to make, its name and code, and the answer expected
// while kOwner holds "#lan".
struct OwnershipCase {
    const char *name;
    Ask ask;
    const char *channel;
    const char *code;
    MasterResult want;
};

class OwnershipTest : public MasterServerTest,
                      public ::testing::WithParamInterface<OwnershipCase> {};

// Each case starts a fresh server where kOwner holds "#lan". The closing verify checks that no
// case, refused or accepted, moves "#lan" away from kOwner.
TEST_P(OwnershipTest, FirstCodeToLeaseOwnsTheName) {
    startServer();
    ASSERT_EQ(leaseChannel("#lan", kOwner, kClientTimeout), MasterResult::Ok);
    const OwnershipCase &c = GetParam();
    const MasterResult got = c.ask == Ask::Lease ? leaseChannel(c.channel, c.code, kClientTimeout)
                                                 : verifyChannel(c.channel, c.code, kClientTimeout);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(verifyChannel("#lan", kOwner, kClientTimeout), MasterResult::Ok);
}

// 43 characters, three more than kOwner has; the server refuses it as a lease code.
const std::string kCode43(43, 'a');

// The cases show that names match regardless of letter case, so "#LAN" and "#Lan" are "#lan". A
// name of 16 characters is leased, one of 17 is refused, and so is a name holding ';', the
// separator of the channel list. A refused lease answers Taken. Verify answers NoSuchChannel for a
// name that is unknown or too long. Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Requests, OwnershipTest,
    ::testing::Values(
        OwnershipCase{"LeaseAgainByOwner", Ask::Lease, "#lan", kOwner, MasterResult::Ok},
        OwnershipCase{"LeaseOtherCaseByOwner", Ask::Lease, "#LAN", kOwner, MasterResult::Ok},
        OwnershipCase{"LeaseByOtherCode", Ask::Lease, "#lan", kOther, MasterResult::Taken},
        OwnershipCase{"LeaseOtherCaseByOtherCode", Ask::Lease, "#Lan", kOther, MasterResult::Taken},
        OwnershipCase{"LeaseFreeName", Ask::Lease, "#party", kOther, MasterResult::Ok},
        OwnershipCase{"LeaseNameOf16", Ask::Lease, "#abcdefghijklmno", kOther, MasterResult::Ok},
        OwnershipCase{"LeaseNameOf17IsRefused", Ask::Lease, "#abcdefghijklmnop", kOther,
                      MasterResult::Taken},
        OwnershipCase{"LeaseNameWithSemicolonIsRefused", Ask::Lease, "#a;b", kOther,
                      MasterResult::Taken},
        OwnershipCase{"LeaseEmptyCodeIsRefused", Ask::Lease, "#party", "", MasterResult::Taken},
        OwnershipCase{"LeaseCodeOf43IsRefused", Ask::Lease, "#party", kCode43.c_str(),
                      MasterResult::Taken},
        OwnershipCase{"VerifyOwner", Ask::Verify, "#lan", kOwner, MasterResult::Ok},
        OwnershipCase{"VerifyOwnerOtherCase", Ask::Verify, "#LaN", kOwner, MasterResult::Ok},
        OwnershipCase{"VerifyOtherCode", Ask::Verify, "#lan", kOther, MasterResult::Taken},
        OwnershipCase{"VerifyEmptyCode", Ask::Verify, "#lan", "", MasterResult::Taken},
        OwnershipCase{"VerifyUnknownName", Ask::Verify, "#none", kOwner,
                      MasterResult::NoSuchChannel},
        OwnershipCase{"VerifyNameOf17", Ask::Verify, "#abcdefghijklmnop", kOwner,
                      MasterResult::NoSuchChannel}),
    [](const ::testing::TestParamInfo<OwnershipCase> &info) { return info.param.name; });

// Where a channel's host is, over IPv4 and IPv6.
struct HostCase {
    const char *name;
    const char *address;
};

class HostLookupTest : public MasterServerTest, public ::testing::WithParamInterface<HostCase> {};

// The server runs on the case's address. A leased name stays NotFound until its host announces;
// after that, both server ports answer with the announcing socket's address and port.
TEST_P(HostLookupTest, LookupGivesTheAnnouncingHostOnBothPorts) {
    const char *address = GetParam().address;
    startServer({}, address);
    ASSERT_EQ(leaseChannel("#Lan", kOwner, kClientTimeout), MasterResult::Ok);
    // A lease alone gives no host, so the lookup is NotFound.
    EXPECT_EQ(lookupAt(address, server().udpPort(), "#lan").result, LookupResult::NotFound);

    UdpTestSocket host(address);
    ASSERT_TRUE(host.isOpen());
    // Announced as "#Lan" and looked up as "#lan", so the announcement also matches without regard
    // to case.
    ASSERT_TRUE(announceHost(host, server().udpPort(), "#Lan", kOwner, false, 1));
    // The engine asks on the UDP port number, the channel list on the TCP port.
    for (uint16_t port : {server().udpPort(), server().tcpPort()}) {
        Lookup lookup;
        // The announcement is handled after it arrives, so the lookup is retried through
        // eventually. lookup is captured by reference, so a failure message shows the last result
        // seen.
        EXPECT_TRUE(eventually([&] {
            lookup = lookupAt(address, port, "#lan");
            return lookup.result == LookupResult::Found;
        })) << "port "
            << port << " gave " << static_cast<int>(lookup.result);
        EXPECT_EQ(lookup.host, address);
        // The port is the one the announcing socket sends from, not a port named in the
        // announcement text.
        EXPECT_EQ(lookup.port, host.port());
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, HostLookupTest,
                         ::testing::Values(HostCase{"Ipv4", "127.0.0.1"}, HostCase{"Ipv6", "::1"}),
                         [](const ::testing::TestParamInfo<HostCase> &info) {
                             return info.param.name;
                         });

// Of the four leased names, "#quiet" is never announced and "#hid" is announced as hidden, so only
// "#pub" and "#solo" are listed, in that order. Each listed count is one less than the players
// announced: 3 gives 2 and 1 gives 0.
TEST_F(MasterServerTest, ChannelListShowsPublicAnnouncedChannelsOnly) {
    startServer();
    for (const char *channel : {"#pub", "#hid", "#quiet", "#solo"})
        ASSERT_EQ(leaseChannel(channel, kOwner, kClientTimeout), MasterResult::Ok) << channel;
    UdpTestSocket pub, hid, solo;
    ASSERT_TRUE(announceHost(pub, server().udpPort(), "#pub", kOwner, false, 3));
    ASSERT_TRUE(announceHost(hid, server().udpPort(), "#hid", kOwner, true, 2));
    ASSERT_TRUE(announceHost(solo, server().udpPort(), "#solo", kOwner, false, 1));
    // Datagrams are handled in order, so once the last is in, all are.
    ASSERT_TRUE(eventually([&] {
        // "#solo" was announced last, so finding it means all three announcements have been
        // handled.
        return lookupAt("127.0.0.1", server().tcpPort(), "#solo").result == LookupResult::Found;
    }));

    std::vector<ChannelListEntry> entries;
    ASSERT_EQ(listChannels(entries, kClientTimeout), MasterResult::Ok);
    // Exactly two entries, which shows that neither the hidden channel nor the unannounced one is
    // listed.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_STREQ(entries[0].name, "#pub");
    EXPECT_EQ(entries[0].clients, 2);
    EXPECT_STREQ(entries[1].name, "#solo");
    EXPECT_EQ(entries[1].clients, 0);
}

struct AddressCase {
    const char *name;
    const char *address;
};

class GetIpTest : public MasterServerTest, public ::testing::WithParamInterface<AddressCase> {};

// One byte less than the buffer is offered, so its last zero byte stays and STREQ can read it. The
// server answers with the address it sees the caller on, which over loopback is the address it was
// started on.
TEST_P(GetIpTest, AnswersTheCallersAddress) {
    startServer({}, GetParam().address);
    char buffer[256] = {};
    ASSERT_EQ(getPublicIp(buffer, sizeof buffer - 1, kClientTimeout), MasterResult::Ok);
    EXPECT_STREQ(buffer, GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(Requests, GetIpTest,
                         ::testing::Values(AddressCase{"Ipv4", "127.0.0.1"},
                                           AddressCase{"Ipv6", "::1"}),
                         [](const ::testing::TestParamInfo<AddressCase> &info) {
                             return info.param.name;
                         });

// A join makes the server ask the host, from its UDP socket, to open its NAT
// towards the joiner's address and port.
class JoinTest : public MasterServerTest, public ::testing::WithParamInterface<AddressCase> {};

// After a host announces "#lan", a join from the case's address makes the server send the host
// "bnat" followed directly by the joiner's address, a space and the joiner's port. The request
// comes from the server's UDP port.
TEST_P(JoinTest, JoinSendsBnatToTheHost) {
    startServer();
    ASSERT_EQ(leaseChannel("#lan", kOwner, kClientTimeout), MasterResult::Ok);
    UdpTestSocket host;
    ASSERT_TRUE(announceHost(host, server().udpPort(), "#lan", kOwner, false, 1));
    // The join must find a host, so the test waits until the announcement can be looked up.
    ASSERT_TRUE(eventually([&] {
        return lookupAt("127.0.0.1", server().tcpPort(), "#lan").result == LookupResult::Found;
    }));

    UdpTestSocket joiner(GetParam().address);
    ASSERT_TRUE(joiner.isOpen());
    // Neither an unknown channel nor a join by address asks anything of the
    // host, so the first datagram it gets answers the last join.
    ASSERT_TRUE(announceJoin(joiner, server().udpPort(), "#nobody"));
    // A join that names an address rather than a channel.
    ASSERT_TRUE(announceJoin(joiner, server().udpPort(), "192.0.2.10"));
    ASSERT_TRUE(announceJoin(joiner, server().udpPort(), "#lan"));

    // The first datagram the host gets; the comment above explains why it must answer the "#lan"
    // join.
    const auto request = host.receive();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(textOf(request->bytes),
              "bnat" + std::string(GetParam().address) + " " + std::to_string(joiner.port()));
    EXPECT_EQ(request->sourcePort(), server().udpPort());
}

INSTANTIATE_TEST_SUITE_P(Requests, JoinTest,
                         ::testing::Values(AddressCase{"Ipv4Joiner", "127.0.0.1"},
                                           AddressCase{"Ipv6Joiner", "::1"}),
                         [](const ::testing::TestParamInfo<AddressCase> &info) {
                             return info.param.name;
                         });

// Announcements lapse after 1 s without renewal and leases after 2 s. Once the announcement
// lapses, the channel can no longer be looked up and is missing from the list. The lease then runs
// out too, and a rival code can take the name.
TEST_F(MasterServerTest, SilentChannelIsForgottenAndUnusedLeaseIsFreed) {
    startServer({"--announce-expiry", "1s", "--lease-expiry", "2s"});
    ASSERT_EQ(leaseChannel("#lan", kOwner, kClientTimeout), MasterResult::Ok);
    UdpTestSocket host;
    ASSERT_TRUE(announceHost(host, server().udpPort(), "#lan", kOwner, false, 2));
    ASSERT_TRUE(eventually([&] {
        return lookupAt("127.0.0.1", server().tcpPort(), "#lan").result == LookupResult::Found;
    }));

    EXPECT_TRUE(eventually([&] {
        return lookupAt("127.0.0.1", server().tcpPort(), "#lan").result == LookupResult::NotFound;
    }));
    std::vector<ChannelListEntry> entries;
    EXPECT_EQ(listChannels(entries, kClientTimeout), MasterResult::Ok);
    EXPECT_TRUE(entries.empty());

    // Just after the announcement lapses, the lease still holds, so kOther is refused at first and
    // gets the name only on a later try.
    EXPECT_EQ(leaseChannel("#lan", kOther, kClientTimeout), MasterResult::Taken);
    EXPECT_TRUE(eventually(
        [&] { return leaseChannel("#lan", kOther, kClientTimeout) == MasterResult::Ok; }));
    // Once kOther holds the lease, the former owner's code no longer verifies.
    EXPECT_EQ(verifyChannel("#lan", kOwner, kClientTimeout), MasterResult::Taken);
}

// A lease in use does not run out: verifies and announcements renew it.
class RenewalTest : public MasterServerTest, public ::testing::WithParamInterface<bool> {};

// With a 1 s lease expiry, the lease is renewed every 200 ms for 2.5 s, longer than two expiries.
// The rival's lease must still be refused afterwards. The parameter picks renewal by announcement
// (true) or by verify (false).
TEST_P(RenewalTest, LeaseInUseOutlivesItsExpiry) {
    const bool byAnnouncement = GetParam();
    startServer({"--lease-expiry", "1s"});
    ASSERT_EQ(leaseChannel("#lan", kOwner, kClientTimeout), MasterResult::Ok);
    UdpTestSocket host;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
        if (byAnnouncement)
            ASSERT_TRUE(announceHost(host, server().udpPort(), "#lan", kOwner, false, 1));
        else
            ASSERT_EQ(verifyChannel("#lan", kOwner, kClientTimeout), MasterResult::Ok);
        // The 200 ms pause is well under the 1 s expiry, so about 12 renewals fit in the 2500 ms
        // window.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(leaseChannel("#lan", kOther, kClientTimeout), MasterResult::Taken);
}

INSTANTIATE_TEST_SUITE_P(Requests, RenewalTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Names the two instances after how the lease is renewed.
                             return info.param ? "ByAnnouncement" : "ByVerify";
                         });

}  // namespace
}  // namespace brindle::test

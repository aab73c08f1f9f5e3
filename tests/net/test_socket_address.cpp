/*
 * Checks SocketAddress, a fixed block of kStorageSize bytes holding one IPv4 or IPv6 socket
 * address, and the free functions beside it. resolveAddress fills one from a host in the wanted
 * family, turning IPv4 into the ::ffff: form when IPv6 is wanted, while fromNumeric and
 * fromSockaddr build one directly and lengthOf gives each family's structure size. Several checks
 * read the raw bytes and rely on the port sitting at bytes 2 and 3, in network order, in both
 * layouts. sameHost compares family and address only, == also sees flow information and scope, and
 * unmapped() strips the ::ffff: prefix before a host is shown.
 */
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "common/net/socket_address.h"

namespace brindle {
namespace {

// Bytes 2 and 3 hold the port in both sockaddr_in and sockaddr_in6, so skipping them checks that
// the family and every address byte were cleared.
bool allZeroExceptPort(const SocketAddress &address) {
    for (size_t i = 0; i < SocketAddress::kStorageSize; ++i) {
        if (i == 2 || i == 3)
            continue;
        if (address.bytes()[i] != 0)
            return false;
    }
    return true;
}

struct ResolveCase {
    const char *name;
    const char *host;
    AddressFamilyWanted wanted;
    bool found;
    int family;        // of the result when found
    bool mapped;       // IPv4-mapped IPv6 when found
    const char *text;  // numeric host of the result when found
};

class ResolveAddress : public ::testing::TestWithParam<ResolveCase> {};

// out starts as a different address that is already set, so each check below shows what
// resolveAddress wrote and not what was there before.
TEST_P(ResolveAddress, TakesFirstResultOfWantedFamily) {
    const ResolveCase &c = GetParam();
    SocketAddress out = SocketAddress::fromNumeric("10.9.8.7", 1);
    ASSERT_EQ(resolveAddress(c.host, 5000, c.wanted, out), c.found);
    // The port is written even when nothing fitted, at its usual place.
    uint16_t port = 0;
    // The port is read raw from offset 2, so the check holds even when no family fitted and
    // family() was cleared.
    std::memcpy(&port, out.bytes() + 2, sizeof port);
    EXPECT_EQ(ntohs(port), 5000);
    if (c.found) {
        EXPECT_EQ(out.family(), c.family);
        EXPECT_EQ(out.isIpv4Mapped(), c.mapped);
        EXPECT_EQ(out.numericHost(), c.text);
        // Nothing after the family's own structure.
        for (size_t i = out.length(); i < SocketAddress::kStorageSize; ++i)
            ASSERT_EQ(out.bytes()[i], 0) << "byte " << i;
    } else {
        EXPECT_TRUE(allZeroExceptPort(out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveAddress,
    ::testing::Values(
        ResolveCase{"V4AnyFamily", "127.0.0.1", AddressFamilyWanted::Any, true, AF_INET, false,
                    "127.0.0.1"},
        ResolveCase{"V4WantedV4", "127.0.0.1", AddressFamilyWanted::IPv4, true, AF_INET, false,
                    "127.0.0.1"},
        ResolveCase{"V4WantedV6IsMapped", "127.0.0.1", AddressFamilyWanted::IPv6, true, AF_INET6,
                    true, "::ffff:127.0.0.1"},
        ResolveCase{"V6WantedV6IsPlain", "::1", AddressFamilyWanted::IPv6, true, AF_INET6, false,
                    "::1"},
        ResolveCase{"V6AnyFamily", "::1", AddressFamilyWanted::Any, true, AF_INET6, false, "::1"},
        ResolveCase{"V6WantedV4HasNoFit", "::1", AddressFamilyWanted::IPv4, false, 0, false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A null or empty host fails the lookup itself, and out then keeps even its port 1, whereas a
// missing family fit still writes 5000.
TEST(ResolveAddressFailure, LookupFailureLeavesOutputUntouched) {
    const SocketAddress before = SocketAddress::fromNumeric("10.9.8.7", 1);
    for (const char *host : {static_cast<const char *>(nullptr), ""}) {
        SocketAddress out = before;
        EXPECT_FALSE(resolveAddress(host, 5000, AddressFamilyWanted::Any, out));
        EXPECT_TRUE(out == before);
    }
}

// Copying a sockaddr_in6 into zeroed storage and comparing all kStorageSize bytes checks the ten
// zero bytes, the two 0xFF bytes and the IPv4 bytes, and also that flow information, scope and the
// tail stay zero.
TEST(SocketAddressForm, MappedFormMatchesTheLayoutByteForByte) {
    const SocketAddress mapped = SocketAddress::fromNumeric("192.0.2.10", 5000).mappedToIpv6();
    sockaddr_in6 expected{};
    expected.sin6_family = AF_INET6;
    expected.sin6_port = htons(5000);
    const uint8_t address[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 10};
    std::memcpy(expected.sin6_addr.s6_addr, address, 16);
    uint8_t storage[SocketAddress::kStorageSize] = {};
    std::memcpy(storage, &expected, sizeof expected);
    EXPECT_EQ(std::memcmp(mapped.bytes(), storage, sizeof storage), 0);
    EXPECT_EQ(mapped.length(), 28u);
    EXPECT_TRUE(mapped.isIpv4Mapped());
}

// 16 and 28 are the sizes of sockaddr_in and sockaddr_in6, and other families, AF_UNIX included,
// get 0; a default address and text that does not parse both stay unset.
TEST(SocketAddressForm, LengthFollowsTheFamily) {
    EXPECT_EQ(lengthOf(AF_INET), 16u);
    EXPECT_EQ(lengthOf(AF_INET6), 28u);
    EXPECT_EQ(lengthOf(AF_UNSPEC), 0u);
    EXPECT_EQ(lengthOf(AF_UNIX), 0u);
    EXPECT_FALSE(SocketAddress().isSet());
    EXPECT_FALSE(SocketAddress::fromNumeric("not an address", 1).isSet());
}

// 28 bytes give the IPv6 address back unchanged; 16 is too short for sockaddr_in6, null has
// nothing to read, and AF_UNIX is refused even in a full sockaddr_storage.
TEST(SocketAddressForm, FromSockaddrRejectsShortOrForeignInput) {
    const SocketAddress v6 = SocketAddress::fromNumeric("::1", 7);
    EXPECT_TRUE(SocketAddress::fromSockaddr(v6.data(), 28) == v6);
    EXPECT_FALSE(SocketAddress::fromSockaddr(v6.data(), 16).isSet());
    EXPECT_FALSE(SocketAddress::fromSockaddr(nullptr, 28).isSet());
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_FALSE(
        SocketAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&unix), sizeof unix).isSet());
}

struct SameHostCase {
    const char *name;
    const char *a;
    uint16_t portA;
    const char *b;
    uint16_t portB;
    bool same;
};

class SameHost : public ::testing::TestWithParam<SameHostCase> {};

// Both argument orders are checked, so sameHost must give the same answer either way.
TEST_P(SameHost, ComparesFamilyAndAddressNeverPorts) {
    const SameHostCase &c = GetParam();
    const SocketAddress a = SocketAddress::fromNumeric(c.a, c.portA);
    const SocketAddress b = SocketAddress::fromNumeric(c.b, c.portB);
    EXPECT_EQ(sameHost(a, b), c.same);
    EXPECT_EQ(sameHost(b, a), c.same);
}

// A plain IPv4 host and its ::ffff: form differ because their families differ, and two unset
// addresses never count as the same host.
INSTANTIATE_TEST_SUITE_P(
    Table, SameHost,
    ::testing::Values(SameHostCase{"V4OtherPort", "127.0.0.2", 1, "127.0.0.2", 2, true},
                      SameHostCase{"V4OtherAddress", "127.0.0.2", 1, "127.0.0.3", 1, false},
                      SameHostCase{"V6OtherPort", "2001:db8::5", 1, "2001:db8::5", 9, true},
                      SameHostCase{"V6OtherAddress", "2001:db8::5", 1, "2001:db8::6", 1, false},
                      SameHostCase{"FamiliesNeverMatch", "127.0.0.2", 1, "::ffff:127.0.0.2", 1,
                                   false},
                      SameHostCase{"UnsetNeverMatches", "", 0, "", 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The copy differs only in flow information and scope: sameHost still matches while == does not,
// so == compares those fields and sameHost skips them.
TEST(SameHostScope, IgnoresFlowInformationAndScope) {
    SocketAddress a = SocketAddress::fromNumeric("fe80::1", 1);
    sockaddr_in6 changed;
    std::memcpy(&changed, a.data(), sizeof changed);
    changed.sin6_flowinfo = htonl(7);
    changed.sin6_scope_id = 3;
    const SocketAddress b =
        SocketAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&changed), sizeof changed);
    EXPECT_TRUE(sameHost(a, b));
    EXPECT_FALSE(a == b);
}

// The one text form every front end shows: a caller that wants an IPv4
// host shown as such takes unmapped() first, as the rows, the doctor and the
// master server do.
struct TextCase {
    const char *name;
    const char *address;
    uint16_t port;
    std::string host;           // numericHost of the address as given
    std::string plainHost;      // numericHost after unmapped()
    std::string plainEndpoint;  // endpointText after unmapped()
    bool loopback;
};

class AddressText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AddressText, ShowsTheHostWithAndWithoutTheMappedPrefix) {
    const TextCase &c = GetParam();
    const SocketAddress address = SocketAddress::fromNumeric(c.address, c.port);
    EXPECT_EQ(address.numericHost(), c.host);
    EXPECT_EQ(address.unmapped().numericHost(), c.plainHost);
    EXPECT_EQ(address.unmapped().endpointText(), c.plainEndpoint);
    EXPECT_EQ(address.unmapped().port(), c.port);
    EXPECT_EQ(address.isLoopback(), c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressText,
    ::testing::Values(
        TextCase{"PlainV4", "192.0.2.7", 5000, "192.0.2.7", "192.0.2.7", "192.0.2.7:5000", false},
        TextCase{"MappedV4", "::ffff:192.0.2.7", 5000, "::ffff:192.0.2.7", "192.0.2.7",
                 "192.0.2.7:5000", false},
        TextCase{"V6", "2001:db8::5", 7, "2001:db8::5", "2001:db8::5", "[2001:db8::5]:7", false},
        TextCase{"V4Loopback", "127.3.0.1", 1, "127.3.0.1", "127.3.0.1", "127.3.0.1:1", true},
        TextCase{"MappedLoopback", "::ffff:127.0.0.1", 1, "::ffff:127.0.0.1", "127.0.0.1",
                 "127.0.0.1:1", true},
        TextCase{"V6Loopback", "::1", 2, "::1", "::1", "[::1]:2", true},
        // Only ::ffff:0:0/96 is the mapped form; the compatible form is not.
        TextCase{"CompatibleIsNotMapped", "::192.0.2.7", 3, "::192.0.2.7", "::192.0.2.7",
                 "[::192.0.2.7]:3", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SameHostUnmapped, BothFormsOfOneHostMatchOnceUnmapped) {
    const SocketAddress plain = SocketAddress::fromNumeric("192.0.2.7", 1);
    const SocketAddress mapped = SocketAddress::fromNumeric("::ffff:192.0.2.7", 2);
    EXPECT_FALSE(sameHost(plain, mapped));
    EXPECT_TRUE(sameHost(plain.unmapped(), mapped.unmapped()));
    EXPECT_FALSE(
        sameHost(plain.unmapped(), SocketAddress::fromNumeric("::ffff:192.0.2.8", 1).unmapped()));
}

}  // namespace
}  // namespace brindle

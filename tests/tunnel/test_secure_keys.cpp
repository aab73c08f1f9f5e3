// Password keys, the files that keep them, and the host's bounded tables
// for joins in progress.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"
#include "tunnel/join_cookie.h"
#include "tunnel/password_key.h"
#include "tunnel/proof_limiter.h"

namespace brindle::secure {
namespace {

using namespace std::chrono_literals;

Salt saltOf(uint8_t fill) {
    Salt salt;
    salt.fill(fill);
    return salt;
}

Key keyOf(uint8_t fill) {
    Key key;
    key.fill(fill);
    return key;
}

mode_t modeOf(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string contents(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Derivation must give the same key for the same password and salt and a different key when either
// changes; the second password differs from the first by one letter, so even a near miss gives
// another key.
TEST(PasswordKey, DependsOnPasswordAndSaltAlone) {
    const auto a = derivePasswordKey("correct horse battery staple", saltOf(1));
    const auto again = derivePasswordKey("correct horse battery staple", saltOf(1));
    const auto otherSalt = derivePasswordKey("correct horse battery staple", saltOf(2));
    const auto otherPassword = derivePasswordKey("correct horse battery stable", saltOf(1));
    // Each derivation returns an optional, and all four must succeed before their keys are
    // compared.
    ASSERT_TRUE(a && again && otherSalt && otherPassword);
    EXPECT_EQ(*a, *again);
    EXPECT_NE(*a, *otherSalt);
    EXPECT_NE(*a, *otherPassword);
}

// Changing the password keeps the stored salt: makeHostKey is handed the previous host key, here
// first, and the result carries the same salt with a different key.
TEST(PasswordKey, NewHostKeyKeepsTheSaltItReplaces) {
    // std::nullopt means there is no previous key whose salt could be kept.
    const auto first = makeHostKey("one passphrase", std::nullopt);
    ASSERT_TRUE(first);
    const auto second = makeHostKey("another passphrase", first);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->salt, first->salt);
    EXPECT_NE(second->key, first->key);
}

TEST(KeyFiles, HostKeyFileIsOwnerOnlyAndHoldsNoPassword) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/host.key";
    const std::string password = "a password that must never be written";
    const auto hostKey = makeHostKey(password, std::nullopt);
    ASSERT_TRUE(hostKey && writeHostKey(path, *hostKey));
    // Exactly 0600: read and write for the owner, nothing for group or others.
    EXPECT_EQ(modeOf(path), 0600u);
    // The password text must not appear anywhere in the file; the round trip below shows the salt
    // and key alone are enough to restore the host key.
    EXPECT_EQ(contents(path).find(password), std::string::npos);
    // Reading back must give the very salt and key that were written.
    const auto back = readHostKey(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->salt, hostKey->salt);
    EXPECT_EQ(back->key, hostKey->key);
}

// A key file left readable by others (copied in, say) is owner-only again
// once written.
TEST(KeyFiles, ReadableHostKeyFileIsTightenedWhenWritten) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/host.key";
    // The file is created with content, then widened to 0644, so writeHostKey has to narrow the
    // mode of a file that already exists rather than rely on how a new file is created.
    std::ofstream(path) << "old\n";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto hostKey = makeHostKey("password", std::nullopt);
    ASSERT_TRUE(hostKey && writeHostKey(path, *hostKey));
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(KeyFiles, MalformedOrMissingHostKeyFilesReadAsNone) {
    test::ScratchDirectory dir;
    // A path that does not exist reads as none.
    EXPECT_FALSE(readHostKey(dir.path() + "/absent"));
    // Cases: an empty file, text that is not hex, a lone 32-digit hex field, and two hex fields
    // run together with an X between them.
    const char *bodies[] = {"", "zz\n", "00112233445566778899aabbccddeeff\n",
                            "00112233445566778899aabbccddeeffX"
                            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"};
    for (const char *body : bodies) {
        // Each pass overwrites the same file, since std::ofstream truncates on opening; the body
        // is printed on failure to name the case.
        std::ofstream(dir.path() + "/bad") << body;
        EXPECT_FALSE(readHostKey(dir.path() + "/bad")) << body;
    }
}

TEST(KeyFiles, RememberedKeysAreFoundByTargetReplacedForgottenAndOwnerOnly) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/remembered";
    // Before anything is remembered the file does not exist, and lookups find nothing.
    EXPECT_FALSE(findKeyForTarget(path, "#lan"));
    ASSERT_TRUE(rememberKey(path, "#lan", saltOf(1), keyOf(1)));
    ASSERT_TRUE(rememberKey(path, "10.0.0.1:5000", saltOf(1), keyOf(2)));
    // Remembering #lan again replaces its first entry: the lookups below get salt 3 and key 3, not
    // the first pair.
    ASSERT_TRUE(rememberKey(path, "#lan", saltOf(3), keyOf(3)));
    // The remembered file must be owner-only too.
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_TRUE(findKeyForTarget(path, "#lan"));
    EXPECT_EQ(findKeyForTarget(path, "#lan")->key, keyOf(3));
    EXPECT_EQ(findKeyForTarget(path, "#lan")->salt, saltOf(3));
    EXPECT_EQ(findKeyForTarget(path, "10.0.0.1:5000")->key, keyOf(2));
    // Targets match exactly; another port is another target.
    EXPECT_FALSE(findKeyForTarget(path, "10.0.0.1:5001"));
    EXPECT_FALSE(findUnboundKey(path, saltOf(1))) << "bound keys answer only their target";
    EXPECT_TRUE(forgetKey(path, "#lan"));
    EXPECT_FALSE(findKeyForTarget(path, "#lan"));
    // forgetKey reports whether it removed something: a second forget of #lan returns false, and
    // the other target stays untouched.
    EXPECT_FALSE(forgetKey(path, "#lan"));
    EXPECT_TRUE(findKeyForTarget(path, "10.0.0.1:5000"));
}

TEST(KeyFiles, KeyKeptBySaltAloneIsFoundBySaltUntilAJoinBindsIt) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/remembered";
    // A file written before keys had targets: salt and key only.
    {
        std::ofstream out(path);
        // 32 hex digits of '1' decode to a 16-byte salt of all 0x11 bytes and 64 digits of '2' to
        // a 32-byte key of all 0x22 bytes, which is what the lookups below compare against.
        out << std::string(32, '1') << ' ' << std::string(64, '2') << '\n';
    }
    const auto unbound = findUnboundKey(path, saltOf(0x11));
    ASSERT_TRUE(unbound);
    EXPECT_EQ(*unbound, keyOf(0x22));
    // The line has no target, so a lookup by target does not find it.
    EXPECT_FALSE(findKeyForTarget(path, "#lan"));
    // Remembering the same salt and key under #lan binds the old line; afterwards it answers only
    // by target.
    ASSERT_TRUE(rememberKey(path, "#lan", saltOf(0x11), keyOf(0x22)));
    EXPECT_FALSE(findUnboundKey(path, saltOf(0x11))) << "bound now";
    EXPECT_EQ(findKeyForTarget(path, "#lan")->key, keyOf(0x22));
}

TEST(KeyFiles, RememberedKeysKeepOnlyTheNewest) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/remembered";
    // The loop runs kMaxRememberedKeys + 1 times, one more than the file keeps, so one entry must
    // be dropped, and it is the first written, host0:5000.
    for (size_t i = 0; i <= kMaxRememberedKeys; ++i)
        ASSERT_TRUE(rememberKey(path, "host" + std::to_string(i) + ":5000", saltOf(1), keyOf(9)));
    EXPECT_FALSE(findKeyForTarget(path, "host0:5000")) << "the oldest fell off";
    EXPECT_TRUE(findKeyForTarget(path, "host" + std::to_string(kMaxRememberedKeys) + ":5000"));
}

// One row of the spelling table: a test name, the host and port handed to keyTarget, and the
// string it must return.
struct TargetCase {
    const char *name;
    const char *host;
    uint16_t port;
    const char *want;
};

class KeyTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(KeyTargets, OneSpellingPerTarget) {
    EXPECT_EQ(keyTarget(GetParam().host, GetParam().port), GetParam().want);
}

// Host names are lower-cased, IPv6 is written compressed and lower-case inside brackets, a
// #channel keeps no port, and a host with a blank in it or an empty host gives the empty string.
INSTANTIATE_TEST_SUITE_P(
    Spellings, KeyTargets,
    ::testing::Values(TargetCase{"HostNameLowerCased", "Game.Example.ORG", 5000,
                                 "game.example.org:5000"},
                      TargetCase{"Ipv4WithPort", "192.0.2.1", 5001, "192.0.2.1:5001"},
                      TargetCase{"Ipv6Bracketed", "2001:DB8:0::1", 5000, "[2001:db8::1]:5000"},
                      TargetCase{"Ipv6AlreadyBracketed", "[::1]", 5000, "[::1]:5000"},
                      TargetCase{"ChannelWithoutPort", "#LAN", 5000, "#lan"},
                      TargetCase{"BlankIsNoTarget", "a b", 5000, ""},
                      TargetCase{"EmptyIsNoTarget", "", 5000, ""}),
    [](const ::testing::TestParamInfo<TargetCase> &info) { return info.param.name; });

// One row for readPasswordFile: the file body, and the password expected or nullopt where the file
// must be refused.
struct PasswordFileCase {
    const char *name;
    std::string body;
    std::optional<std::string> want;
};

class PasswordFiles : public ::testing::TestWithParam<PasswordFileCase> {};

TEST_P(PasswordFiles, GiveTheFirstLine) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/password";
    // Binary mode writes the body byte for byte, so the \r\n case reaches the reader unchanged.
    std::ofstream(path, std::ios::binary) << GetParam().body;
    std::string error;
    // On a refusal the error text is printed with the failure.
    EXPECT_EQ(readPasswordFile(path, error), GetParam().want) << error;
}

// Only the first line counts; a trailing \r is dropped but other blanks stay; an empty file or
// empty first line is refused; 1024 characters are taken and 1025 refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordFiles,
    ::testing::Values(PasswordFileCase{"WithNewline", "secret words\nignored\n", "secret words"},
                      PasswordFileCase{"WithoutNewline", "secret words", "secret words"},
                      PasswordFileCase{"WindowsLineEnd", "secret\r\n", "secret"},
                      PasswordFileCase{"KeepsInnerBlanks", " two  blanks ", " two  blanks "},
                      PasswordFileCase{"Empty", "", std::nullopt},
                      PasswordFileCase{"EmptyFirstLine", "\nsecret\n", std::nullopt},
                      PasswordFileCase{"LongestTaken", std::string(1024, 'p'),
                                       std::string(1024, 'p')},
                      PasswordFileCase{"OverLongest", std::string(1025, 'p'), std::nullopt}),
    [](const ::testing::TestParamInfo<PasswordFileCase> &info) { return info.param.name; });

TEST(PasswordFiles, MissingFileIsAnError) {
    std::string error;
    // A file that cannot be opened gives nullopt and must leave a message in error.
    EXPECT_FALSE(readPasswordFile("/nonexistent/brindle/password", error));
    EXPECT_FALSE(error.empty());
}

// The host's tables.

SocketAddress address(const char *ip, uint16_t port) {
    // Builds an address from numeric text; the tests below use both plain IPv4 and IPv4-mapped
    // IPv6 forms.
    return SocketAddress::fromNumeric(ip, port);
}

// A fixed start keeps results apart from the wall clock; the bucket test below shows that 1000 s
// begins a 10 s cookie bucket.
const TimePoint kStart{std::chrono::seconds(1000)};

TEST(JoinCookies, ValidOnlyForTheSourceAndJoinItWasSentTo) {
    const JoinCookies cookies;
    const SocketAddress source = address("::ffff:127.0.0.2", 40000);
    const Nonce clientNonce = randomNonce();
    // The challenge carries the salt given to issue.
    const Challenge issued = cookies.issue(source, clientNonce, saltOf(1), kStart);
    EXPECT_EQ(issued.salt, saltOf(1));
    EXPECT_TRUE(cookies.valid(source, clientNonce, issued.hostNonce, kStart));
    // An IPv4-mapped IPv6 source and the plain IPv4 address on the same port count as the same
    // source.
    EXPECT_TRUE(cookies.valid(address("127.0.0.2", 40000), clientNonce, issued.hostNonce, kStart))
        << "the unmapped form of the same source";
    EXPECT_FALSE(
        cookies.valid(address("::ffff:127.0.0.2", 40001), clientNonce, issued.hostNonce, kStart))
        << "another port";
    EXPECT_FALSE(
        cookies.valid(address("::ffff:127.0.0.3", 40000), clientNonce, issued.hostNonce, kStart))
        << "another address";
    // A fresh client nonce stands for another join from the same source; the cookie holds only for
    // the nonce it was issued for.
    EXPECT_FALSE(cookies.valid(source, randomNonce(), issued.hostNonce, kStart)) << "another join";
    // A separately built JoinCookies does not accept a cookie issued by the first one.
    EXPECT_FALSE(JoinCookies().valid(source, clientNonce, issued.hostNonce, kStart))
        << "another host";
}

TEST(JoinCookies, RepeatedHelloGetsTheSameCookieUntilItsBucketEnds) {
    const JoinCookies cookies;
    const SocketAddress source = address("::1", 40000);
    const Nonce clientNonce = randomNonce();
    const TimePoint bucketStart{std::chrono::seconds(1000)};
    const Nonce first = cookies.issue(source, clientNonce, saltOf(1), bucketStart).hostNonce;
    // Within one bucket the same source and nonce get the same host nonce: 9 s after the bucket
    // start still matches, while 10 s starts a new bucket and a new cookie.
    EXPECT_EQ(cookies.issue(source, clientNonce, saltOf(1), bucketStart + 9s).hostNonce, first);
    EXPECT_NE(cookies.issue(source, clientNonce, saltOf(1), bucketStart + 10s).hostNonce, first);
    // Another client nonce gets another cookie even in the same bucket.
    EXPECT_NE(cookies.issue(source, randomNonce(), saltOf(1), bucketStart).hostNonce, first);
}

TEST(JoinCookies, CookieLivesTenToTwentySeconds) {
    const JoinCookies cookies;
    const SocketAddress source = address("::1", 40000);
    const Nonce clientNonce = randomNonce();
    const TimePoint bucketStart{std::chrono::seconds(1000)};
    const Nonce early = cookies.issue(source, clientNonce, saltOf(1), bucketStart).hostNonce;
    // Issued at the bucket start it holds through 19 s and fails at 20 s; one issued 9 s into the
    // same bucket still holds at 19 s, so a cookie lives 10 to 20 s depending on when in its
    // bucket it was given.
    EXPECT_TRUE(cookies.valid(source, clientNonce, early, bucketStart + 19s));
    EXPECT_FALSE(cookies.valid(source, clientNonce, early, bucketStart + 20s));
    const Nonce late = cookies.issue(source, clientNonce, saltOf(1), bucketStart + 9s).hostNonce;
    EXPECT_TRUE(cookies.valid(source, clientNonce, late, bucketStart + 19s));
}

TEST(AcceptedInitiations, RemembersAnInitiationWhileItsCookieLives) {
    AcceptedInitiations accepted;
    Mac mac;
    mac.fill(7);
    accepted.add(mac, kStart);
    // An added MAC is still seen 19 s later, and a MAC never added is not seen.
    EXPECT_TRUE(accepted.seen(mac, kStart + 19s));
    EXPECT_FALSE(accepted.seen(Mac{}, kStart));
    // At exactly kLifetime after adding, the entry is gone.
    EXPECT_FALSE(accepted.seen(mac, kStart + AcceptedInitiations::kLifetime));
}

TEST(ProofLimiter, BlocksASourceAfterItsFailuresForAWhileWhateverItsPort) {
    ProofLimiter limiter;
    const SocketAddress guesser = address("127.0.0.9", 40000);
    // Each failure comes from another port of the same IPv4 address; blocked is checked before
    // each one, so the block starts only after the last of kMaxFailures.
    for (int i = 0; i < ProofLimiter::kMaxFailures; ++i) {
        EXPECT_FALSE(limiter.blocked(guesser, kStart)) << i;
        limiter.failed(address("127.0.0.9", static_cast<uint16_t>(40000 + i)), kStart);
    }
    // The block follows the address, so the original port is blocked too.
    EXPECT_TRUE(limiter.blocked(guesser, kStart + 1s));
    EXPECT_FALSE(limiter.blocked(address("127.0.0.8", 40000), kStart + 1s));
    // The failures were at kStart, and the penalty is over at exactly kStart + kPenalty.
    EXPECT_FALSE(limiter.blocked(guesser, kStart + ProofLimiter::kPenalty));
}

// Which addresses count as one guesser: the failures go to the first
// address in turn, the verdict is read at the second.
struct SharedLimitCase {
    const char *name;
    const char *first;
    const char *second;
    // Whether the second address shares the first one's count and so is blocked as well.
    bool shared;
};

class SharedLimitTest : public ::testing::TestWithParam<SharedLimitCase> {};

TEST_P(SharedLimitTest, FailuresCountPerAddressOrSlash64) {
    ProofLimiter limiter;
    for (int i = 0; i < ProofLimiter::kMaxFailures; ++i)
        limiter.failed(address(GetParam().first, 40000), kStart);
    EXPECT_TRUE(limiter.blocked(address(GetParam().first, 40000), kStart));
    EXPECT_EQ(limiter.blocked(address(GetParam().second, 40000), kStart), GetParam().shared);
}

// IPv6 sources share a count across a /64, a mapped IPv4 address counts as its plain form, and
// IPv4 addresses count one by one.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, SharedLimitTest,
    ::testing::Values(
        SharedLimitCase{"SameSlash64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        SharedLimitCase{"NeighbouringSlash64", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        SharedLimitCase{"MappedIpv4IsItsPlainAddress", "::ffff:192.0.2.1", "192.0.2.1", true},
        SharedLimitCase{"MappedIpv4NeighboursApart", "::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
        SharedLimitCase{"Ipv4NeighboursApart", "192.0.2.1", "192.0.2.2", false}),
    [](const ::testing::TestParamInfo<SharedLimitCase> &info) { return info.param.name; });

TEST(ProofLimiter, FloodOfNewSourcesNeverFreesAPenalisedOne) {
    ProofLimiter limiter;
    const SocketAddress guesser = address("2001:db8::1", 40000);
    for (int i = 0; i < ProofLimiter::kMaxFailures; ++i)
        limiter.failed(guesser, kStart);
    // Three times kCapacity other sources fail once each, a second later, to push the table past
    // its size; i fills the last two octets, 250 per third octet, so i = 251 gives 10.0.1.1.
    for (uint32_t i = 0; i < 3 * ProofLimiter::kCapacity; ++i) {
        const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        limiter.failed(address(ip.c_str(), 1000), kStart + 1s);
    }
    // The table stays bounded, yet the penalised guesser is still blocked: newcomers with one
    // failure do not push out a penalised entry.
    EXPECT_LE(limiter.size(), ProofLimiter::kCapacity);
    EXPECT_TRUE(limiter.blocked(guesser, kStart + 2s));
}

TEST(ProofLimiter, FullOfPenalisedSourcesRefusesNewcomersUntilAPenaltyEnds) {
    ProofLimiter limiter;
    // Every slot is filled with a source that reaches kMaxFailures at kStart, so every entry is
    // penalised.
    for (uint32_t i = 0; i < ProofLimiter::kCapacity; ++i) {
        const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        for (int f = 0; f < ProofLimiter::kMaxFailures; ++f)
            limiter.failed(address(ip.c_str(), 1000), kStart);
    }
    const SocketAddress newcomer = address("192.0.2.7", 1000);
    // With no room, a newcomer counts as blocked before it has failed at all.
    EXPECT_TRUE(limiter.blocked(newcomer, kStart + 1s));
    limiter.failed(newcomer, kStart + 1s);
    // The newcomer's failure does not evict a penalised source.
    EXPECT_TRUE(limiter.blocked(address("10.1.0.0", 1000), kStart + 1s)) << "still penalised";
    // Once the penalties that began at kStart end, the newcomer is no longer blocked.
    EXPECT_FALSE(limiter.blocked(newcomer, kStart + ProofLimiter::kPenalty));
}

}  // namespace
}  // namespace brindle::secure

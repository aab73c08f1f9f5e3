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

TEST(PasswordKey, DependsOnPasswordAndSaltAlone) {
    const auto a = derivePasswordKey("correct horse battery staple", saltOf(1));
    const auto again = derivePasswordKey("correct horse battery staple", saltOf(1));
    const auto otherSalt = derivePasswordKey("correct horse battery staple", saltOf(2));
    const auto otherPassword = derivePasswordKey("correct horse battery stable", saltOf(1));
    ASSERT_TRUE(a && again && otherSalt && otherPassword);
    EXPECT_EQ(*a, *again);
    EXPECT_NE(*a, *otherSalt);
    EXPECT_NE(*a, *otherPassword);
}

TEST(PasswordKey, NewHostKeyKeepsTheSaltItReplaces) {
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
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(contents(path).find(password), std::string::npos);
    const auto back = readHostKey(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->salt, hostKey->salt);
    EXPECT_EQ(back->key, hostKey->key);
}

TEST(KeyFiles, MalformedOrMissingHostKeyFilesReadAsNone) {
    test::ScratchDirectory dir;
    EXPECT_FALSE(readHostKey(dir.path() + "/absent"));
    const char *bodies[] = {"", "zz\n", "00112233445566778899aabbccddeeff\n",
                            "00112233445566778899aabbccddeeffX"
                            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"};
    for (const char *body : bodies) {
        std::ofstream(dir.path() + "/bad") << body;
        EXPECT_FALSE(readHostKey(dir.path() + "/bad")) << body;
    }
}

TEST(KeyFiles, RememberedKeysAreFoundBySaltReplacedAndOwnerOnly) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/remembered";
    EXPECT_FALSE(findRememberedKey(path, saltOf(1)));
    ASSERT_TRUE(rememberKey(path, saltOf(1), keyOf(1)));
    ASSERT_TRUE(rememberKey(path, saltOf(2), keyOf(2)));
    ASSERT_TRUE(rememberKey(path, saltOf(1), keyOf(3)));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(findRememberedKey(path, saltOf(1)), keyOf(3));
    EXPECT_EQ(findRememberedKey(path, saltOf(2)), keyOf(2));
    EXPECT_FALSE(findRememberedKey(path, saltOf(4)));
}

TEST(KeyFiles, RememberedKeysKeepOnlyTheNewest) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/remembered";
    for (size_t i = 0; i <= kMaxRememberedKeys; ++i) {
        Salt salt{};
        salt[0] = static_cast<uint8_t>(i);
        salt[1] = static_cast<uint8_t>(i >> 8);
        ASSERT_TRUE(rememberKey(path, salt, keyOf(9)));
    }
    EXPECT_FALSE(findRememberedKey(path, Salt{})) << "the oldest fell off";
    Salt newest{};
    newest[0] = static_cast<uint8_t>(kMaxRememberedKeys);
    newest[1] = static_cast<uint8_t>(kMaxRememberedKeys >> 8);
    EXPECT_TRUE(findRememberedKey(path, newest));
}

struct PasswordFileCase {
    const char *name;
    std::string body;
    std::optional<std::string> want;
};

class PasswordFiles : public ::testing::TestWithParam<PasswordFileCase> {};

TEST_P(PasswordFiles, GiveTheFirstLine) {
    test::ScratchDirectory dir;
    const std::string path = dir.path() + "/password";
    std::ofstream(path, std::ios::binary) << GetParam().body;
    std::string error;
    EXPECT_EQ(readPasswordFile(path, error), GetParam().want) << error;
}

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
    EXPECT_FALSE(readPasswordFile("/nonexistent/brindle/password", error));
    EXPECT_FALSE(error.empty());
}

// The host's tables.

SocketAddress address(const char *ip, uint16_t port) {
    return SocketAddress::fromNumeric(ip, port);
}

const TimePoint kStart{std::chrono::seconds(1000)};

TEST(JoinCookies, ValidOnlyForTheSourceAndJoinItWasSentTo) {
    const JoinCookies cookies;
    const SocketAddress source = address("::ffff:127.0.0.2", 40000);
    const Nonce clientNonce = randomNonce();
    const Challenge issued = cookies.issue(source, clientNonce, saltOf(1), kStart);
    EXPECT_EQ(issued.salt, saltOf(1));
    EXPECT_TRUE(cookies.valid(source, clientNonce, issued.hostNonce, kStart));
    EXPECT_TRUE(cookies.valid(address("127.0.0.2", 40000), clientNonce, issued.hostNonce, kStart))
        << "the unmapped form of the same source";
    EXPECT_FALSE(
        cookies.valid(address("::ffff:127.0.0.2", 40001), clientNonce, issued.hostNonce, kStart))
        << "another port";
    EXPECT_FALSE(
        cookies.valid(address("::ffff:127.0.0.3", 40000), clientNonce, issued.hostNonce, kStart))
        << "another address";
    EXPECT_FALSE(cookies.valid(source, randomNonce(), issued.hostNonce, kStart)) << "another join";
    EXPECT_FALSE(JoinCookies().valid(source, clientNonce, issued.hostNonce, kStart))
        << "another host";
}

TEST(JoinCookies, RepeatedHelloGetsTheSameCookieUntilItsBucketEnds) {
    const JoinCookies cookies;
    const SocketAddress source = address("::1", 40000);
    const Nonce clientNonce = randomNonce();
    const TimePoint bucketStart{std::chrono::seconds(1000)};
    const Nonce first = cookies.issue(source, clientNonce, saltOf(1), bucketStart).hostNonce;
    EXPECT_EQ(cookies.issue(source, clientNonce, saltOf(1), bucketStart + 9s).hostNonce, first);
    EXPECT_NE(cookies.issue(source, clientNonce, saltOf(1), bucketStart + 10s).hostNonce, first);
    EXPECT_NE(cookies.issue(source, randomNonce(), saltOf(1), bucketStart).hostNonce, first);
}

TEST(JoinCookies, CookieLivesTenToTwentySeconds) {
    const JoinCookies cookies;
    const SocketAddress source = address("::1", 40000);
    const Nonce clientNonce = randomNonce();
    const TimePoint bucketStart{std::chrono::seconds(1000)};
    const Nonce early = cookies.issue(source, clientNonce, saltOf(1), bucketStart).hostNonce;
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
    EXPECT_TRUE(accepted.seen(mac, kStart + 19s));
    EXPECT_FALSE(accepted.seen(Mac{}, kStart));
    EXPECT_FALSE(accepted.seen(mac, kStart + AcceptedInitiations::kLifetime));
}

TEST(ProofLimiter, BlocksASourceAfterItsFailuresForAWhileWhateverItsPort) {
    ProofLimiter limiter;
    const SocketAddress guesser = address("127.0.0.9", 40000);
    for (int i = 0; i < ProofLimiter::kMaxFailures; ++i) {
        EXPECT_FALSE(limiter.blocked(guesser, kStart)) << i;
        limiter.failed(address("127.0.0.9", static_cast<uint16_t>(40000 + i)), kStart);
    }
    EXPECT_TRUE(limiter.blocked(guesser, kStart + 1s));
    EXPECT_FALSE(limiter.blocked(address("127.0.0.8", 40000), kStart + 1s));
    EXPECT_FALSE(limiter.blocked(guesser, kStart + ProofLimiter::kPenalty));
}

// Which addresses count as one guesser: the failures go to the first
// address in turn, the verdict is read at the second.
struct SharedLimitCase {
    const char *name;
    const char *first;
    const char *second;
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
    for (uint32_t i = 0; i < 3 * ProofLimiter::kCapacity; ++i) {
        const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        limiter.failed(address(ip.c_str(), 1000), kStart + 1s);
    }
    EXPECT_LE(limiter.size(), ProofLimiter::kCapacity);
    EXPECT_TRUE(limiter.blocked(guesser, kStart + 2s));
}

TEST(ProofLimiter, FullOfPenalisedSourcesRefusesNewcomersUntilAPenaltyEnds) {
    ProofLimiter limiter;
    for (uint32_t i = 0; i < ProofLimiter::kCapacity; ++i) {
        const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        for (int f = 0; f < ProofLimiter::kMaxFailures; ++f)
            limiter.failed(address(ip.c_str(), 1000), kStart);
    }
    const SocketAddress newcomer = address("192.0.2.7", 1000);
    EXPECT_TRUE(limiter.blocked(newcomer, kStart + 1s));
    limiter.failed(newcomer, kStart + 1s);
    EXPECT_TRUE(limiter.blocked(address("10.1.0.0", 1000), kStart + 1s)) << "still penalised";
    EXPECT_FALSE(limiter.blocked(newcomer, kStart + ProofLimiter::kPenalty));
}

}  // namespace
}  // namespace brindle::secure

// Password keys, the files that keep them, and the host's bounded tables
// for joins in progress.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"
#include "tunnel/challenge_pool.h"
#include "tunnel/password_key.h"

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

TEST(ChallengePool, EachChallengeIsTakenOnce) {
    ChallengePool pool;
    const Nonce clientNonce = randomNonce();
    const Challenge issued =
        pool.issue(address("127.0.0.2", 40000), clientNonce, saltOf(1), kStart);
    EXPECT_FALSE(pool.take(address("127.0.0.2", 40001), clientNonce, issued.hostNonce, kStart))
        << "another port";
    EXPECT_TRUE(pool.take(address("127.0.0.2", 40000), clientNonce, issued.hostNonce, kStart));
    EXPECT_FALSE(pool.take(address("127.0.0.2", 40000), clientNonce, issued.hostNonce, kStart))
        << "replayed";
}

TEST(ChallengePool, RepeatedHelloGetsTheSameChallengeAndANewJoinANewOne) {
    ChallengePool pool;
    const SocketAddress source = address("127.0.0.2", 40000);
    const Nonce clientNonce = randomNonce();
    const Challenge first = pool.issue(source, clientNonce, saltOf(1), kStart);
    EXPECT_EQ(pool.issue(source, clientNonce, saltOf(1), kStart + 1s).hostNonce, first.hostNonce);
    const Challenge other = pool.issue(source, randomNonce(), saltOf(1), kStart + 2s);
    EXPECT_NE(other.hostNonce, first.hostNonce);
    EXPECT_EQ(pool.size(), 1u);
}

TEST(ChallengePool, ChallengesExpire) {
    ChallengePool pool;
    const Nonce clientNonce = randomNonce();
    const Challenge issued =
        pool.issue(address("127.0.0.2", 40000), clientNonce, saltOf(1), kStart);
    EXPECT_FALSE(pool.take(address("127.0.0.2", 40000), clientNonce, issued.hostNonce,
                           kStart + ChallengePool::kLifetime));
}

TEST(ChallengePool, FloodOfForgedSourcesNeverGrowsItPastItsCapacity) {
    ChallengePool pool;
    for (uint32_t i = 0; i < 3 * ChallengePool::kCapacity; ++i) {
        const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        pool.issue(address(ip.c_str(), 1000), randomNonce(), saltOf(1), kStart);
    }
    EXPECT_EQ(pool.size(), ChallengePool::kCapacity);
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
    EXPECT_FALSE(limiter.blocked(guesser, kStart + ProofLimiter::kWindow));
}

}  // namespace
}  // namespace brindle::secure

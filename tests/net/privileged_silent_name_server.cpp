// The resolver against a name server that never answers: the caller is
// never held, and giving up on a look-up still in flight is safe.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include "common/net/name_resolver.h"
#include "common/net/poll_runner.h"
#include "support/netns.h"
#include "support/privilege.h"
#include "support/silent_resolver.h"

namespace {

using brindle::net::NameResolver;
using brindle::test::kUnansweredName;
using brindle::test::SilentResolverNamespace;

TEST(SilentNameServer, LookUpsNeverHoldTheCallerAndCanBeAbandoned) {
    BRINDLE_REQUIRE_ROOT();
    SilentResolverNamespace netns;
    ASSERT_TRUE(netns.ready()) << netns.error();
    // Started from a thread inside the namespace, so the library's helper
    // threads ask the silent name server there.
    ASSERT_TRUE(brindle::test::runInNamespace(netns.name(), [] {
        std::vector<std::unique_ptr<NameResolver>> abandoned;
        for (int i = 0; i < 3; ++i) {
            auto resolver = std::make_unique<NameResolver>();
            const auto before = std::chrono::steady_clock::now();
            brindle::net::NameQuery query;
            query.host = kUnansweredName;
            query.service = "5555";
            query.socketType = SOCK_STREAM;
            query.protocol = IPPROTO_TCP;
            resolver->start(query);
            brindle::net::runOnce(*resolver, std::chrono::milliseconds(300),
                                  brindle::steadyClock());
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
            EXPECT_FALSE(resolver->finished());
            abandoned.push_back(std::move(resolver));
        }
        const auto before = std::chrono::steady_clock::now();
        abandoned.clear();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
    }));
    // The queries did reach the name server, which let them wait.
    EXPECT_FALSE(netns.resolver().drain(std::chrono::milliseconds(100)).empty());
}

}  // namespace

// The resolver that never blocks its caller, on what this machine answers
// by itself: numeric addresses and the hosts file.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/net/name_query.h"
#include "common/net/name_resolver.h"
#include "common/net/poll_runner.h"

namespace {

using brindle::net::NameQuery;
using brindle::net::NameResolver;

NameQuery stream(const char *host, const char *service) {
    NameQuery query;
    query.host = host;
    query.service = service;
    query.socketType = SOCK_STREAM;
    query.protocol = IPPROTO_TCP;
    return query;
}

std::string textOf(const brindle::net::ResolvedAddress &found, uint16_t *port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (found.address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(found.address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        *port = ntohs(v4.sin_port);
    } else {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(found.address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        *port = ntohs(v6.sin6_port);
    }
    return text;
}

TEST(NameResolver, NumericAddressIsAnsweredBeforeStartReturns) {
    NameResolver resolver;
    resolver.start(stream("::ffff:192.0.2.7", "5555"));
    ASSERT_TRUE(resolver.finished());
    ASSERT_TRUE(resolver.resolved());
    uint16_t port = 0;
    EXPECT_EQ(textOf(resolver.addresses().front(), &port), "::ffff:192.0.2.7");
    EXPECT_EQ(port, 5555);
}

// "localhost" comes from the hosts file through the name service switch,
// answered on the library's own thread and signalled on a descriptor.
TEST(NameResolver, HostsFileNameIsAnsweredThroughItsDescriptor) {
    NameResolver resolver;
    resolver.start(stream("localhost", "80"));
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!resolver.finished() && std::chrono::steady_clock::now() < cap)
        brindle::net::runOnce(resolver, std::chrono::milliseconds(100), brindle::steadyClock());
    ASSERT_TRUE(resolver.finished());
    ASSERT_TRUE(resolver.resolved()) << resolver.error();
    uint16_t port = 0;
    const std::string first = textOf(resolver.addresses().front(), &port);
    EXPECT_TRUE(first == "127.0.0.1" || first == "::1") << first;
    EXPECT_EQ(port, 80);
}

// The blocking form and the one that never blocks ask the same question and
// read the answer by the same rule: the same addresses in the same order.
TEST(NameResolver, GivesWhatTheBlockingFormGivesForTheSameQuery) {
    for (const char *host : {"localhost", "127.0.0.1", "::1"}) {
        NameResolver resolver;
        resolver.start(stream(host, "80"));
        const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!resolver.finished() && std::chrono::steady_clock::now() < cap)
            brindle::net::runOnce(resolver, std::chrono::milliseconds(100), brindle::steadyClock());
        ASSERT_TRUE(resolver.resolved()) << host << ": " << resolver.error();
        const brindle::net::NameAnswer blocking = brindle::net::resolveBlocking(stream(host, "80"));
        ASSERT_EQ(blocking.addresses.size(), resolver.addresses().size()) << host;
        for (size_t i = 0; i < blocking.addresses.size(); ++i) {
            uint16_t port = 0;
            EXPECT_EQ(textOf(resolver.addresses()[i], &port), textOf(blocking.addresses[i], &port))
                << host << " #" << i;
        }
    }
}

// A numeric-only query never asks anyone: a name is refused before start
// returns, an address is taken as written, scope included.
TEST(NameResolver, NumericOnlyQueryRefusesANameAtOnce) {
    NameQuery name = stream("localhost", "80");
    name.numericOnly = true;
    NameResolver resolver;
    resolver.start(name);
    EXPECT_TRUE(resolver.finished());
    EXPECT_FALSE(resolver.resolved());
    EXPECT_FALSE(resolver.error().empty());
    EXPECT_FALSE(brindle::net::resolveBlocking(name).resolved());

    NameQuery scoped = stream("fe80::1%lo", "80");
    scoped.numericOnly = true;
    const brindle::net::NameAnswer answer = brindle::net::resolveBlocking(scoped);
    ASSERT_TRUE(answer.resolved()) << answer.error;
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(answer.addresses.front().address);
    EXPECT_NE(v6.sin6_scope_id, 0u);
}

TEST(NameResolver, EmptyNameFailsAtOnceInsteadOfNamingThisMachine) {
    NameResolver resolver;
    resolver.start(stream("", "80"));
    EXPECT_TRUE(resolver.finished());
    EXPECT_FALSE(resolver.resolved());
    EXPECT_FALSE(resolver.error().empty());
}

// A resolver can be started again, and the answer is the new name's.
TEST(NameResolver, StartingAgainForgetsTheLastAnswer) {
    NameResolver resolver;
    resolver.start(stream("127.0.0.1", "1"));
    ASSERT_TRUE(resolver.resolved());
    resolver.start(stream("", "1"));
    EXPECT_FALSE(resolver.resolved());
    resolver.start(stream("::1", "2"));
    ASSERT_TRUE(resolver.resolved());
    uint16_t port = 0;
    EXPECT_EQ(textOf(resolver.addresses().front(), &port), "::1");
}

}  // namespace

#pragma once

// What is asked of the system's resolver and what is taken from its answer,
// the same for the look-up that never blocks (NameResolver) and the one that
// does (resolveBlocking). The resolver is always the C library's: the hosts
// file, the name service switch, DNS and multicast names, as every other
// program on this machine sees them.

#include <string>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

namespace brindle::net {

// One address as the resolver gave it, with its length.
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// One question, as getaddrinfo is asked it.
struct NameQuery {
    // A name or an address; empty fails at once instead of naming this
    // machine.
    std::string host;
    // A port number as text or a service name; empty for none.
    std::string service;
    int family = AF_UNSPEC;
    int socketType = 0;
    int protocol = 0;
    // Only an address written out (IPv6 with an optional %scope) is taken:
    // a name is refused without being looked up, so nothing waits.
    bool numericOnly = false;
};

struct NameAnswer {
    // getaddrinfo's code: 0 when the resolver answered, even with nothing
    // usable in the answer.
    int status = EAI_NONAME;
    // The IPv4 and IPv6 addresses in the resolver's order; the first is the
    // one callers take.
    std::vector<ResolvedAddress> addresses;
    // Why there is no address, for a person; empty when there is one.
    std::string error;

    bool resolved() const { return !addresses.empty(); }
};

// The hints getaddrinfo takes for query, with the flags it asks for.
addrinfo hintsFor(const NameQuery &query);

// The answer made of getaddrinfo's code and list: the one rule both forms
// of look-up share.
NameAnswer answerFrom(int status, const addrinfo *list);

// Asks and waits for the answer. For callers that may wait: a command line
// starting up, a server's bind addresses, and numeric texts (numericOnly),
// which never wait. Everything that must stay responsive uses NameResolver.
NameAnswer resolveBlocking(const NameQuery &query);

}  // namespace brindle::net

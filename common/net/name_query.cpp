/*
 * Builds getaddrinfo hints from a NameQuery, turns the library's code and list into a NameAnswer,
 * and joins the two into a look-up that waits for its answer. answerFrom copies each usable entry
 * out, so the library's list can be freed as soon as it returns.
 */
#include "common/net/name_query.h"

#include <cstring>

namespace brindle::net {

addrinfo hintsFor(const NameQuery &query) {
    addrinfo hints{};
    hints.ai_family = query.family;
    hints.ai_socktype = query.socketType;
    hints.ai_protocol = query.protocol;
    // With AI_NUMERICHOST a name fails at once with a non-zero code instead of being looked up.
    hints.ai_flags = query.numericOnly ? AI_NUMERICHOST : 0;
    return hints;
}

NameAnswer answerFrom(int status, const addrinfo *list) {
    NameAnswer answer;
    answer.status = status;
    // A failed look-up carries the library's message and no addresses.
    if (status != 0) {
        answer.error = gai_strerror(status);
        return answer;
    }
    for (const addrinfo *it = list; it != nullptr; it = it->ai_next) {
        // Entries without an address, entries longer than the storage, and every family but IPv4
        // and IPv6 are dropped.
        if (it->ai_addr == nullptr || it->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        if (it->ai_addr->sa_family != AF_INET && it->ai_addr->sa_family != AF_INET6)
            continue;
        ResolvedAddress address;
        std::memcpy(&address.address, it->ai_addr, it->ai_addrlen);
        address.length = it->ai_addrlen;
        answer.addresses.push_back(address);
    }
    if (answer.addresses.empty())
        answer.error = "no address";
    return answer;
}

NameAnswer resolveBlocking(const NameQuery &query) {
    // An empty name would ask the resolver for this machine.
    if (query.host.empty()) {
        NameAnswer refused;
        refused.error = "no name given";
        return refused;
    }
    const addrinfo hints = hintsFor(query);
    addrinfo *list = nullptr;
    const int status = getaddrinfo(
        query.host.c_str(), query.service.empty() ? nullptr : query.service.c_str(), &hints, &list);
    NameAnswer answer = answerFrom(status, list);
    // Freed only after answerFrom has copied out what it keeps.
    if (list != nullptr)
        freeaddrinfo(list);
    return answer;
}

}  // namespace brindle::net

#pragma once

// Socket addresses from numeric text, for the tests that hand addresses to
// the server's parts directly.

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brindle::server {

inline sockaddr_storage ipv4(const char *text, uint16_t port) {
    sockaddr_storage storage{};
    auto &address = reinterpret_cast<sockaddr_in &>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return storage;
}

inline sockaddr_storage ipv6(const char *text, uint16_t port) {
    sockaddr_storage storage{};
    auto &address = reinterpret_cast<sockaddr_in6 &>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &address.sin6_addr);
    return storage;
}

}  // namespace brindle::server

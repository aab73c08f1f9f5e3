#pragma once

// Socket address helpers of the doctor: which host an address names, with
// IPv4-mapped IPv6 addresses taken as the IPv4 addresses they carry.

#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace brindle::doctor {

bool sameHost(const sockaddr_storage &a, const sockaddr_storage &b);
bool isLoopback(const sockaddr_storage &address);
void setPort(sockaddr_storage &address, uint16_t port);
socklen_t addressLength(const sockaddr_storage &address);
// Numeric text of the host; mapped addresses as plain IPv4.
std::string hostText(const sockaddr_storage &address);

}  // namespace brindle::doctor

// An impostor at a host's address that answers every datagram with the
// plain welcome, and pings whoever it welcomed, as a host that lost its
// password (or someone forging it) would. Runs for its time; prints how many
// welcomes it sent.
//
//   fake_open_host PORT SECONDS

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/net/socket_address.h"
#include "common/unique_fd.h"
#include "tunnel/control_codes.h"

int main(int argc, char **argv) {
    using namespace brindle;
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_open_host PORT SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[2]);
    if (port <= 0 || port > 65535 || seconds <= 0)
        return 2;
    UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
    const int off = 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    const SocketAddress any = SocketAddress::wildcard(AF_INET6, static_cast<uint16_t>(port));
    if (!fd.isValid() || ::bind(fd.get(), any.data(), any.length()) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long welcomes = 0;
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        uint8_t buffer[2048];
        SocketAddress from;
        socklen_t length = SocketAddress::kStorageSize;
        if (::recvfrom(fd.get(), buffer, sizeof buffer, 0, from.data(), &length) < 0)
            continue;
        for (const ControlCode &code : {kWelcomeCode, kPingCode})
            welcomes += ::sendto(fd.get(), code.data(), code.size(), 0, from.data(),
                                 from.length()) == static_cast<ssize_t>(code.size()) &&
                        code == kWelcomeCode;
    }
    std::printf("welcomes %ld\n", welcomes);
    return 0;
}

#pragma once

// A TCP port on loopback whose connections complete in the kernel and are
// never accepted: a master server that takes a request and never answers.

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindle::test {

class SilentMaster {
public:
    SilentMaster() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentMaster() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentMaster(const SilentMaster &) = delete;
    SilentMaster &operator=(const SilentMaster &) = delete;

    // 0 when the port could not be had.
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace brindle::test

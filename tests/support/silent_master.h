#pragma once

// A TCP port on loopback whose connections complete in the kernel and are
// never accepted: a master server that takes a request and never answers.

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace brindle::test {

class SilentMaster {
public:
    SilentMaster() {
        fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!fd_.isValid() ||
            ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(fd_.get(), 64) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    SilentMaster(const SilentMaster &) = delete;
    SilentMaster &operator=(const SilentMaster &) = delete;

    // 0 when the port could not be had.
    uint16_t port() const { return port_; }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
};

}  // namespace brindle::test

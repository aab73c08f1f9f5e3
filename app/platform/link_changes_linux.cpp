#include "app/platform/link_changes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindle {

namespace {

// Messages read per drain; a storm of changes is read on the next wake-up.
constexpr int kMaxMessagesPerDrain = 64;

}  // namespace

int openLinkChangeSocket() {
    const int descriptor =
        ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (descriptor < 0)
        return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

void drainLinkChanges(int descriptor) {
    char buffer[8192];
    for (int i = 0; i < kMaxMessagesPerDrain; ++i)
        if (::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
            return;
}

}  // namespace brindle

#include "app/platform/link_changes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace brindle {

namespace {

// Messages read per drain; a storm of changes is read on the next wake-up.
constexpr int kMaxMessagesPerDrain = 64;

}  // namespace

UniqueFd openLinkChangeSocket() {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!socket.isValid())
        return socket;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (::bind(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return UniqueFd();
    return socket;
}

void drainLinkChanges(int descriptor) {
    char buffer[8192];
    for (int i = 0; i < kMaxMessagesPerDrain; ++i)
        if (::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
            return;
}

}  // namespace brindle

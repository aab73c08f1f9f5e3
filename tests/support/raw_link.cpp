/*
 * Opens an AF_PACKET raw socket bound to one device, from inside a namespace through
 * runInNamespace when one is named, then sends and receives whole Ethernet frames on it. open
 * fills ifindex_ and fd_, which send and receive then use. receiveUntilQuiet repeats receive,
 * using the quiet time as each wait, so it ends at the first gap that long or at its frame limit.
 */
#include "support/raw_link.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/netns.h"

namespace brindle::test {

namespace {

// Size of the receive buffer; a longer frame would be cut to this length.
constexpr size_t kLargestFrame = 65536;

}  // namespace

std::unique_ptr<RawLink> RawLink::open(const std::string &namespaceName, const std::string &device,
                                       std::string &error) {
    std::unique_ptr<RawLink> link(new RawLink);
    // Reports failure only through error, because runInNamespace's result says only whether the
    // namespace was entered.
    auto openHere = [&] {
        link->ifindex_ = static_cast<int>(if_nametoindex(device.c_str()));
        if (link->ifindex_ == 0) {
            error = "no device " + device;
            return;
        }
        link->fd_ = UniqueFd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
        if (!link->fd_.isValid()) {
            error = std::string("packet socket: ") + std::strerror(errno);
            return;
        }
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = link->ifindex_;
        if (bind(link->fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            error = std::string("bind to ") + device + ": " + std::strerror(errno);
        }
    };
    if (namespaceName.empty()) {
        openHere();
    } else if (!runInNamespace(namespaceName, openHere)) {
        error = "cannot enter namespace " + namespaceName;
        return nullptr;
    }
    if (!error.empty()) {
        return nullptr;
    }
    // Frames from other devices may have queued before bind took effect.
    char discard[1];
    // MSG_TRUNC with a one-byte buffer takes each queued frame off whole; the loop ends when recv
    // fails, normally with EAGAIN on an empty queue.
    while (recv(link->fd_.get(), discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
    return link;
}

bool RawLink::send(const std::vector<uint8_t> &frame) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = ifindex_;
    address.sll_halen = ETH_ALEN;
    // The link-layer destination is the frame's own first six bytes, its Ethernet destination; a
    // shorter frame leaves it zero.
    if (frame.size() >= ETH_ALEN) {
        std::memcpy(address.sll_addr, frame.data(), ETH_ALEN);
    }
    const ssize_t sent = sendto(fd_.get(), frame.data(), frame.size(), 0,
                                reinterpret_cast<sockaddr *>(&address), sizeof address);
    return sent == static_cast<ssize_t>(frame.size());
}

std::optional<std::vector<uint8_t>> RawLink::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> frame(kLargestFrame);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Compared with < 0, so a zero timeout still makes one poll that does not wait.
        if (left.count() < 0) {
            return std::nullopt;
        }
        pollfd readable{fd_.get(), POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(fd_.get(), frame.data(), frame.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        // A failed read goes back to poll with whatever time is left.
        if (got < 0) {
            continue;
        }
        // Frames sent from this namespace are also delivered to the socket and are dropped here.
        if (from.sll_pkttype == PACKET_OUTGOING) {
            continue;
        }
        // Shrinks the 64 KiB buffer to the length actually read.
        frame.resize(static_cast<size_t>(got));
        return frame;
    }
}

std::vector<std::vector<uint8_t>> RawLink::receiveUntilQuiet(std::chrono::milliseconds quiet,
                                                             size_t limit) {
    std::vector<std::vector<uint8_t>> frames;
    while (frames.size() < limit) {
        std::optional<std::vector<uint8_t>> frame = receive(quiet);
        if (!frame) {
            break;
        }
        frames.push_back(std::move(*frame));
    }
    return frames;
}

}  // namespace brindle::test

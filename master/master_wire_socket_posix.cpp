/*
 * POSIX form of MasterWireSocket: blocking TCP sockets bounded by SO_SNDTIMEO and SO_RCVTIMEO.
 * connectToHost resolves the name with getaddrinfo and hands the first address to connectTo, which
 * creates, configures and connects the socket. The object then owns the descriptor, closing it on
 * destruction or when another socket is moved into it. A moved-from socket is left closed at -1.
 */
#include "master/master_wire_socket.h"

#include <cstring>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

namespace brindle {

namespace {

// A server that closes early must not kill the process with SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
// Without MSG_NOSIGNAL the flags stay zero, and SIGPIPE is left to the process's own handling.
constexpr int kSendFlags = 0;
#endif

// Frees the getaddrinfo result on every return path of connectToHost.
struct AddressList {
    addrinfo *head = nullptr;
    ~AddressList() {
        if (head)
            freeaddrinfo(head);
    }
};

}  // namespace

MasterWireSocket::~MasterWireSocket() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

MasterWireSocket::MasterWireSocket(MasterWireSocket &&other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

// The self check keeps a self-move from closing the descriptor it is meant to keep.
MasterWireSocket &MasterWireSocket::operator=(MasterWireSocket &&other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

bool MasterWireSocket::setTimeout(int option, std::chrono::milliseconds timeout) {
    if (timeout.count() < 1)
        timeout = std::chrono::milliseconds{1};  // zero would mean "wait forever"
    timeval value{};
    // For example, 2500 ms gives 2 seconds and 500000 microseconds.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return setsockopt(descriptor_, SOL_SOCKET, option, &value, sizeof value) == 0;
}

MasterWireSocket MasterWireSocket::connectTo(const sockaddr *address, socklen_t length,
                                             std::chrono::milliseconds timeout) {
    // An address shorter than a bare sockaddr cannot even hold the family read below.
    if (!address || length < static_cast<socklen_t>(sizeof(sockaddr)))
        return {};
    MasterWireSocket socket(::socket(address->sa_family, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.isOpen())
        return {};
    // The send time-out also bounds connect.
    if (!socket.setTimeout(SO_SNDTIMEO, timeout) || !socket.setTimeout(SO_RCVTIMEO, timeout))
        return {};
    if (address->sa_family == AF_INET6) {
        int off = 0;
        setsockopt(socket.descriptor_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // On failure a closed object is returned, and the local socket's destructor closes the
    // descriptor.
    if (::connect(socket.descriptor_, address, length) != 0)
        return {};
    return socket;
}

MasterWireSocket MasterWireSocket::connectToHost(const char *host, const char *port,
                                                 std::chrono::milliseconds timeout) {
    // An empty host would mean the local machine to the resolver; an empty
    // master server setting must fail instead.
    if (!host || !*host || !port)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    AddressList found;
    if (getaddrinfo(host, port, &hints, &found.head) != 0 || !found.head)
        return {};
    return connectTo(found.head->ai_addr, found.head->ai_addrlen, timeout);
}

bool MasterWireSocket::sendWhole(const char *data, size_t length) {
    // A partial send counts as failure; the rest is never sent.
    const ssize_t sent = ::send(descriptor_, data, length, kSendFlags);
    return sent >= 0 && static_cast<size_t>(sent) == length;
}

long MasterWireSocket::receive(char *buffer, size_t capacity, std::chrono::milliseconds timeout) {
    // The time-out is set again before each receive, so each call gets its own full bound.
    if (!setTimeout(SO_RCVTIMEO, timeout))
        return -1;
    return static_cast<long>(::recv(descriptor_, buffer, capacity, 0));
}

bool MasterWireSocket::receiveByte(char *byte, std::chrono::milliseconds timeout) {
    // 0 on close and -1 on error or time-out both give false.
    return receive(byte, 1, timeout) == 1;
}

}  // namespace brindle

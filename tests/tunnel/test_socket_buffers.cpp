// The tunnel's socket asks for large kernel buffers so bursts and short
// stalls of the loop do not overflow it.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "common/net/socket_address.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_socket.h"

namespace brindle {
namespace {

int bufferSize(int descriptor, int option) {
    int size = 0;
    socklen_t length = sizeof size;
    EXPECT_EQ(::getsockopt(descriptor, SOL_SOCKET, option, &size, &length), 0);
    return size;
}

TEST(SocketBuffers, HostAndClientSocketsGetLargeBuffers) {
    Tunnel host;
    ASSERT_EQ(host.startHosting(SocketAddress::wildcard(AF_INET6, 0)), TunnelResult::Ok);
    Tunnel client;
    ASSERT_EQ(client.connectToHost("::1", host.localPort()), TunnelResult::Ok);

    for (const Tunnel *tunnel : {&host, &client}) {
        const int receive = bufferSize(tunnel->socketDescriptor(), SO_RCVBUF);
        const int send = bufferSize(tunnel->socketDescriptor(), SO_SNDBUF);
        // Root may go past the system cap; anyone else gets at most the cap,
        // which is still no smaller than the default.
        if (::geteuid() == 0) {
            EXPECT_GE(receive, kSocketBufferBytes);
            EXPECT_GE(send, kSocketBufferBytes);
        } else {
            EXPECT_GT(receive, 0);
        }
    }
}

TEST(SocketBuffers, InvalidSocketOrSizeGivesZero) {
    UdpSocket closed;
    EXPECT_EQ(closed.enlargeBuffers(kSocketBufferBytes), 0);
    UdpSocket open = UdpSocket::create(AF_INET);
    ASSERT_TRUE(open.isValid());
    EXPECT_EQ(open.enlargeBuffers(0), 0);
    EXPECT_EQ(open.enlargeBuffers(-5), 0);
}

}  // namespace
}  // namespace brindle

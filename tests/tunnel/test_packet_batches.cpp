// Many packets per system call: the relay's UDP socket and the reader
// sockets of the capture helper each hand over every waiting packet (up to a
// batch) at once. Each packet keeps its own bytes, length and source; a
// packet too large for its slot is marked, never merged with the next; a
// short batch means nothing was left; and the end of a reader is told apart
// from an idle one.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/socket_address.h"
#include "common/unique_fd.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/helper_process.h"
#include "tunnel/packet_batch.h"
#include "tunnel/ready_handles.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_socket.h"

namespace brindle {
namespace {

using test::codeBytes;
using test::sendToTunnel;
using test::startLoopbackHost;
using test::UdpTestSocket;

// The bound the run loop passes.
constexpr int kMaxDatagramsPerCall = 15;

// Deterministic contents that differ by size and seed: byte i is seed plus 7·i, wrapping modulo
// 256, so seed 1 gives 1, 8, 15 and so on.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Copies length[index] bytes out of the slot; it is called only on entries not marked truncated,
// because a truncated entry reports the full frame length, which is larger than its slot.
std::vector<uint8_t> slotBytes(PacketBatch &batch, int index) {
    return std::vector<uint8_t>(batch.slot(index), batch.slot(index) + batch.length[index]);
}

// A reader socket pair as the helper makes them: the test writes the
// helper's end.
struct ReaderPair {
    // SOCK_SEQPACKET keeps message boundaries, so each send below arrives as exactly one frame,
    // just as the helper's frames do.
    ReaderPair() {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        helper = UniqueFd(ends[0]);
        relay = UniqueFd(ends[1]);
        // A 1 MiB send buffer lets every frame a test queues, the oversized one and kSlots plus
        // four included, go in before anything reads; the result is ignored because the kernel may
        // cap the size.
        const int bytes = 1 << 20;
        (void)setsockopt(helper.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    // Asserts that the whole message went out in a single call, so one send is always one frame.
    void send(const std::vector<uint8_t> &message) const {
        ASSERT_EQ(::send(helper.get(), message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    }
    // The test writes this end; resetting it closes the helper's side and ends the reader.
    UniqueFd helper;
    UniqueFd relay;
};

TEST(ReaderBatch, FrameTooLargeForItsSlotIsMarkedAndTheFramesAroundItStayWhole) {
    ReaderPair pair;
    const std::vector<uint8_t> before = pattern(300, 1);
    const std::vector<uint8_t> tooLarge = pattern(PacketBatch::kSlotBytes + 1, 2);
    const std::vector<uint8_t> after = pattern(60, 3);
    pair.send(before);
    pair.send(tooLarge);
    pair.send(after);

    PacketBatch batch;
    // One call takes all three frames; the oversized frame neither stops the batch nor spills into
    // the slot after it.
    ASSERT_EQ(receiveFramesFromReader(pair.relay.get(), batch, PacketBatch::kSlots),
              ReaderReceive::Frame);
    ASSERT_EQ(batch.count, 3);
    EXPECT_FALSE(batch.truncated[0]);
    EXPECT_EQ(slotBytes(batch, 0), before);
    EXPECT_TRUE(batch.truncated[1]);
    // The length still records the frame's full size, one byte more than kSlotBytes, so the caller
    // can see how much was cut off.
    EXPECT_EQ(batch.length[1], tooLarge.size());
    EXPECT_FALSE(batch.truncated[2]);
    EXPECT_EQ(slotBytes(batch, 2), after);
}

TEST(ReaderBatch, MoreThanABatchComesInFullBatchesAndAShortOneSaysNothingIsLeft) {
    ReaderPair pair;
    // Four more frames than one batch holds, each 100 plus i bytes long and seeded with i, so
    // every frame is distinguishable.
    constexpr int kWaiting = PacketBatch::kSlots + 4;
    for (int i = 0; i < kWaiting; ++i)
        pair.send(pattern(100 + static_cast<size_t>(i), static_cast<uint8_t>(i)));

    PacketBatch batch;
    ASSERT_EQ(receiveFramesFromReader(pair.relay.get(), batch, PacketBatch::kSlots),
              ReaderReceive::Frame);
    ASSERT_EQ(batch.count, PacketBatch::kSlots);
    EXPECT_EQ(slotBytes(batch, 0), pattern(100, 0));
    // The last slot of the first batch holds frame kSlots minus one, which shows the order was
    // kept.
    EXPECT_EQ(slotBytes(batch, PacketBatch::kSlots - 1),
              pattern(100 + PacketBatch::kSlots - 1, PacketBatch::kSlots - 1));
    ASSERT_EQ(receiveFramesFromReader(pair.relay.get(), batch, PacketBatch::kSlots),
              ReaderReceive::Frame);
    // Four frames fill fewer than kSlots slots; a short batch tells the caller that nothing was
    // left.
    ASSERT_EQ(batch.count, 4);
    EXPECT_EQ(slotBytes(batch, 3), pattern(100 + kWaiting - 1, kWaiting - 1));
    // An empty but open reader returns Nothing with count reset to zero, unlike the closed reader
    // in the next test.
    EXPECT_EQ(receiveFramesFromReader(pair.relay.get(), batch, PacketBatch::kSlots),
              ReaderReceive::Nothing);
    EXPECT_EQ(batch.count, 0);
}

TEST(ReaderBatch, AskingForFewerTakesNoMoreAndLeavesTheRestWaiting) {
    ReaderPair pair;
    for (int i = 0; i < 5; ++i)
        pair.send(pattern(64, static_cast<uint8_t>(i)));
    PacketBatch batch;
    // A bound of 2 takes two frames even though the slots could hold more; the next call then
    // starts at the frame seeded 2.
    ASSERT_EQ(receiveFramesFromReader(pair.relay.get(), batch, 2), ReaderReceive::Frame);
    EXPECT_EQ(batch.count, 2);
    ASSERT_EQ(receiveFramesFromReader(pair.relay.get(), batch, PacketBatch::kSlots),
              ReaderReceive::Frame);
    ASSERT_EQ(batch.count, 3);
    EXPECT_EQ(slotBytes(batch, 0), pattern(64, 2));
}

TEST(ReaderBatch, EndOfTheHelperAfterSomeFramesKeepsThemAndSaysGone) {
    ReaderPair pair;
    pair.send(pattern(80, 9));
    pair.send(pattern(90, 10));
    pair.helper.reset();

    PacketBatch batch;
    // Frames that arrived before the close are delivered together with Gone rather than lost.
    EXPECT_EQ(receiveFramesFromReader(pair.relay.get(), batch, PacketBatch::kSlots),
              ReaderReceive::Gone);
    ASSERT_EQ(batch.count, 2);
    EXPECT_EQ(slotBytes(batch, 0), pattern(80, 9));
    EXPECT_EQ(slotBytes(batch, 1), pattern(90, 10));
    // After the end, each further call returns Gone with an empty batch, so a closed reader is
    // never mistaken for an idle one.
    EXPECT_EQ(receiveFramesFromReader(pair.relay.get(), batch, PacketBatch::kSlots),
              ReaderReceive::Gone);
    EXPECT_EQ(batch.count, 0);
}

TEST(UdpBatch, DatagramsFromSeveralSourcesKeepTheirOwnBytesAndSources) {
    UdpSocket socket = UdpSocket::create(AF_INET);
    ASSERT_TRUE(socket.isValid());
    ASSERT_TRUE(socket.bind(SocketAddress::fromNumeric("127.0.0.1", 0)));
    const uint16_t port = socket.localAddress().port();
    UdpTestSocket first("127.0.0.1");
    UdpTestSocket second("127.0.0.2");
    ASSERT_TRUE(first.sendTo(pattern(300, 1), "127.0.0.1", port));
    ASSERT_TRUE(second.sendTo(pattern(1400, 2), "127.0.0.1", port));
    // A zero-length datagram from the first source, the third in the queue.
    ASSERT_TRUE(first.sendTo(pattern(0, 3), "127.0.0.1", port));

    PacketBatch batch;
    // receiveBatch returns the number of datagrams taken, here all three in one call.
    ASSERT_EQ(socket.receiveBatch(batch, PacketBatch::kSlots), 3);
    EXPECT_EQ(slotBytes(batch, 0), pattern(300, 1));
    EXPECT_EQ(batch.source[0].port(), first.port());
    EXPECT_EQ(batch.source[0].numericHost(), "127.0.0.1");
    EXPECT_EQ(slotBytes(batch, 1), pattern(1400, 2));
    EXPECT_EQ(batch.source[1].port(), second.port());
    EXPECT_EQ(batch.source[1].numericHost(), "127.0.0.2");
    // An empty datagram is a datagram, not the end of anything.
    EXPECT_EQ(batch.length[2], 0u);
    EXPECT_EQ(batch.source[2].port(), first.port());
    // Nothing left: the call fails with nothing received.
    EXPECT_EQ(socket.receiveBatch(batch, PacketBatch::kSlots), -1);
    EXPECT_EQ(batch.count, 0);
}

TEST(UdpBatch, MappedIpv4SourceIsExactlyTheAddressThePeerTableCompares) {
    UdpSocket socket = UdpSocket::create(AF_INET6);
    ASSERT_TRUE(socket.isValid());
    // The IPv6 socket must accept IPv4 senders, whose sources then arrive in mapped form.
    ASSERT_TRUE(socket.allowIpv4Mapped());
    ASSERT_TRUE(socket.bind(SocketAddress::wildcard(AF_INET6, 0)));
    const uint16_t port = socket.localAddress().port();
    UdpTestSocket six("::1");
    UdpTestSocket four("127.0.0.1");
    PacketBatch batch;
    ASSERT_TRUE(six.sendTo(pattern(10, 1), "::1", port));
    // A bound of 1 makes both receives use slot 0, first for an IPv6 source and then for an IPv4
    // one.
    ASSERT_EQ(socket.receiveBatch(batch, 1), 1);
    ASSERT_TRUE(four.sendTo(pattern(10, 2), "127.0.0.1", port));
    ASSERT_EQ(socket.receiveBatch(batch, 1), 1);
    // The same slot, reused after an IPv6 source: nothing of it is left.
    const SocketAddress expected = SocketAddress::fromNumeric("::ffff:127.0.0.1", four.port());
    // Comparing all kStorageSize bytes rather than host and port means any byte left over from the
    // earlier IPv6 source would fail the test.
    EXPECT_EQ(
        std::vector<uint8_t>(batch.source[0].bytes(),
                             batch.source[0].bytes() + SocketAddress::kStorageSize),
        std::vector<uint8_t>(expected.bytes(), expected.bytes() + SocketAddress::kStorageSize));
}

TEST(TunnelReadiness, SocketTheWaitFoundQuietIsNotReadAndKeepsItsDatagram) {
    std::unique_ptr<Tunnel> host = startLoopbackHost();
    UdpTestSocket client("127.0.0.1");
    // A hello from a new source, which should make the host add one peer once it is read.
    ASSERT_TRUE(sendToTunnel(client, *host, codeBytes(kHelloCode)));
    ASSERT_TRUE(test::waitReadable(host->socketDescriptor(), test::kUdpWaitCap));

    ReadyHandles quiet;
    // Readiness saying the socket is quiet: receive must not read it even though a datagram is
    // waiting.
    quiet.socket = false;
    EXPECT_EQ(host->receive(kMaxDatagramsPerCall, quiet), 0);
    EXPECT_TRUE(host->peers().empty());
    // A zero timeout only polls, so this shows the datagram is still queued after the skipped
    // read.
    EXPECT_TRUE(test::waitReadable(host->socketDescriptor(), std::chrono::milliseconds(0)));

    // Without a readiness set the socket is read, and the hello adds the peer.
    EXPECT_EQ(host->receive(kMaxDatagramsPerCall), 0);
    EXPECT_EQ(host->peers().size(), 1u);
}

// Batches never read past the caller's bound: of twenty hellos waiting, a
// call bounded to fifteen takes fifteen and the next call the other five.
TEST(TunnelReadiness, BoundedReceiveTakesNoMoreThanItsBoundAcrossBatches) {
    std::unique_ptr<Tunnel> host = startLoopbackHost();
    std::vector<std::unique_ptr<UdpTestSocket>> clients;
    // Each client sends from its own loopback address, so every hello comes from a distinct source
    // and adds a distinct peer.
    for (int i = 1; i <= 20; ++i) {
        const std::string address = "127.0.0." + std::to_string(i);
        clients.push_back(std::make_unique<UdpTestSocket>(address.c_str()));
        ASSERT_TRUE(sendToTunnel(*clients.back(), *host, codeBytes(kHelloCode)));
    }
    // Waits until the host socket is readable before either receive runs.
    ASSERT_TRUE(test::waitReadable(host->socketDescriptor(), test::kUdpWaitCap));
    (void)host->receive(kMaxDatagramsPerCall);
    // The first call stops at fifteen, the bound, and the other five stay queued for the next
    // call.
    EXPECT_EQ(host->peers().size(), 15u);
    (void)host->receive(kMaxDatagramsPerCall);
    EXPECT_EQ(host->peers().size(), 20u);
}

}  // namespace
}  // namespace brindle

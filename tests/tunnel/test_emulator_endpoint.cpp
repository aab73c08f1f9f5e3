// The emulator endpoint on real loopback sockets: emulators are UDP test
// sockets that send and receive whole frames as datagrams.

#include "tunnel/emulator_endpoint.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/test_frames.h"
#include "support/udp_test_socket.h"

namespace brindle {
namespace {

using std::chrono::milliseconds;
using test::FrameSpec;
using test::makeFrame;
using test::UdpTestSocket;

// How long drain waits for datagrams that must not arrive.
constexpr milliseconds kQuiet{100};
// How long a silent emulator is still sent frames, and how many it serves.
constexpr std::chrono::seconds kLifetime{60};
// Must equal the number of emulators the endpoint serves; the full-table test fills exactly this
// many.
constexpr size_t kTableSize = 8;

// A port that was free a moment ago, for texts that must name one.
uint16_t freePort(const char *host = "127.0.0.1") {
    // The probe socket is closed when freePort returns, which frees the port for an endpoint or a
    // spec text.
    UdpTestSocket probe(host);
    return probe.port();
}

// Only the last source byte varies, so id tells the emulators' frames apart. The default size of
// 100 is the length readFrame is expected to return in later tests.
std::vector<uint8_t> consoleFrame(uint8_t id, size_t size = 100) {
    FrameSpec spec;
    spec.source = {0x00, 0x50, 0xF2, 0x00, 0x00, id};
    spec.size = size;
    return makeFrame(spec);
}

class EmulatorEndpointTest : public ::testing::Test {
protected:
    // The endpoint gets the fake clock, so an emulator's silence grows only through
    // clock_.advance, never with wall time.
    void SetUp() override {
        port_ = freePort();
        spec_ = "udp:" + std::to_string(port_);
        endpoint_ = std::make_unique<EmulatorEndpoint>(spec_.c_str(), &clock_);
        ASSERT_TRUE(endpoint_->open()) << endpoint_->errorText();
    }

    // Sends from the emulator and reads the endpoint until it gives a frame
    // or the datagram was dropped: the frame's length, or 0.
    int sendAndRead(const UdpTestSocket &emulator, const std::vector<uint8_t> &datagram) {
        EXPECT_TRUE(emulator.sendTo(datagram, "127.0.0.1", port_));
        EXPECT_TRUE(test::waitReadable(endpoint_->selectableFd()));
        // The result is the frame length, or 0 when the datagram was dropped; a closed endpoint
        // gives -1.
        return endpoint_->readFrame(buffer_.data(), buffer_.size());
    }

    test::FakeClock clock_;
    uint16_t port_ = 0;
    std::string spec_;
    std::unique_ptr<EmulatorEndpoint> endpoint_;
    // 65535 bytes hold any UDP payload, so no read here is refused for want of room except in the
    // test that passes a smaller size.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65535);
};

TEST_F(EmulatorEndpointTest, KeepsItsTextAsTheInterfaceName) {
    EXPECT_EQ(std::string(endpoint_->deviceName()), spec_);
    EXPECT_EQ(endpoint_->localAddress().numericHost(), "127.0.0.1");
    EXPECT_EQ(endpoint_->localAddress().port(), port_);
}

TEST_F(EmulatorEndpointTest, FrameFromAnEmulatorReachesTheRelayAndTheOtherEmulatorsButNotItself) {
    // The two emulators sit on different loopback addresses. The second subscribes by sending
    // first, so the 1518-byte frame from the first has someone to be forwarded to.
    UdpTestSocket first("127.0.0.1");
    UdpTestSocket second("127.0.0.2");
    const std::vector<uint8_t> hello = consoleFrame(2);
    ASSERT_EQ(sendAndRead(second, hello), static_cast<int>(hello.size()));
    EXPECT_TRUE(second.drain(kQuiet).empty()) << "echoed to its sender";

    const std::vector<uint8_t> frame = consoleFrame(1, 1518);
    ASSERT_EQ(sendAndRead(first, frame), static_cast<int>(frame.size()));
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 1518), frame);
    const auto atSecond = second.receive();
    ASSERT_TRUE(atSecond.has_value());
    EXPECT_EQ(atSecond->bytes, frame);
    // The forward goes out from the endpoint's bound socket, so it arrives from the endpoint's
    // port.
    EXPECT_EQ(atSecond->sourcePort(), port_);
    EXPECT_TRUE(first.drain(kQuiet).empty()) << "echoed to its sender";
    EXPECT_EQ(endpoint_->emulatorCount(), 2u);
    EXPECT_EQ(endpoint_->counters().framesIn, 2u);
}

TEST_F(EmulatorEndpointTest, InjectedFrameGoesToEveryEmulatorHeard) {
    const std::vector<uint8_t> frame = consoleFrame(9);
    // Injecting with no emulators known is not an error.
    EXPECT_EQ(endpoint_->inject(frame.data(), frame.size()), 0) << "nobody to send to is fine";

    UdpTestSocket first("127.0.0.1");
    UdpTestSocket second("127.0.0.3");
    ASSERT_GT(sendAndRead(first, consoleFrame(1)), 0);
    ASSERT_GT(sendAndRead(second, consoleFrame(2)), 0);
    // first received the second emulator's frame when it was forwarded. Draining it here makes the
    // receive below see the injected frame.
    first.drain(kQuiet);
    EXPECT_EQ(endpoint_->inject(frame.data(), frame.size()), 0);
    for (const UdpTestSocket *emulator : {&first, &second}) {
        const auto received = emulator->receive();
        ASSERT_TRUE(received.has_value()) << emulator->host();
        EXPECT_EQ(received->bytes, frame);
    }
}

TEST_F(EmulatorEndpointTest, DropsAndCountsWhatIsNoFrame) {
    UdpTestSocket emulator("127.0.0.1");
    FrameSpec other;
    other.ipSource = 0x0A000001;
    other.ipDestination = 0x0A000002;
    FrameSpec arpSpec;
    arpSpec.etherType = 0x0806;
    const std::vector<uint8_t> arp = makeFrame(arpSpec);
    FrameSpec dnsSpec;
    dnsSpec.destinationPort = 53;
    const std::vector<uint8_t> dns = makeFrame(dnsSpec);
    struct Case {
        const char *name;
        std::vector<uint8_t> datagram;
        // A pointer to member lets one loop check a different counter for each case.
        uint64_t EndpointCounters::*counter;
    };
    const std::vector<Case> cases = {
        {"empty", {}, &EndpointCounters::droppedEmpty},
        {"one byte over a full frame", consoleFrame(1, 1519), &EndpointCounters::droppedOversized},
        {"jumbo", consoleFrame(1, 9000), &EndpointCounters::droppedOversized},
        {"37 bytes", consoleFrame(1, 37), &EndpointCounters::droppedNotSystemLink},
        {"38 bytes: no room for UDP", consoleFrame(1, 38), &EndpointCounters::droppedNotSystemLink},
        {"other traffic", makeFrame(other), &EndpointCounters::droppedNotSystemLink},
        {"ARP carrying 0.0.0.1", arp, &EndpointCounters::droppedNotSystemLink},
        {"UDP to port 53", dns, &EndpointCounters::droppedNotSystemLink},
        {"peer control code", test::bytesOf("ping"), &EndpointCounters::droppedNotSystemLink},
    };
    for (const Case &c : cases) {
        const EndpointCounters before = endpoint_->counters();
        EXPECT_EQ(sendAndRead(emulator, c.datagram), 0) << c.name;
        // Each bad datagram must raise exactly its own counter by one. None of them counts as a
        // frame or subscribes the sender.
        EXPECT_EQ(endpoint_->counters().*c.counter, before.*c.counter + 1) << c.name;
    }
    EXPECT_EQ(endpoint_->counters().framesIn, 0u);
    EXPECT_EQ(endpoint_->emulatorCount(), 0u) << "junk subscribed its sender";
    // After all the junk the same emulator is still accepted, and 42 bytes is the smallest frame
    // taken.
    EXPECT_EQ(sendAndRead(emulator, consoleFrame(1, 42)), 42) << "the smallest frame";
}

// What goes to the emulators keeps the injection rule's shape too: a
// stranger's frame of another kind never leaves the endpoint.
TEST_F(EmulatorEndpointTest, SendsOnlyConsoleShapedFramesOnAllowedPorts) {
    UdpTestSocket emulator("127.0.0.1");
    ASSERT_GT(sendAndRead(emulator, consoleFrame(1)), 0);
    FrameSpec arp;
    arp.etherType = 0x0806;
    FrameSpec otherPort;
    otherPort.destinationPort = 3075;
    // An ARP frame and a UDP frame to port 3075 are both refused with -1 and counted under
    // refusedNotSent, and nothing reaches the emulator.
    for (const std::vector<uint8_t> &refused : {makeFrame(arp), makeFrame(otherPort)})
        EXPECT_EQ(endpoint_->inject(refused.data(), refused.size()), -1);
    EXPECT_EQ(endpoint_->counters().refusedNotSent, 2u);
    EXPECT_TRUE(emulator.drain(kQuiet).empty());

    // The ranges start zeroed and are filled by the parser. Once they include 3075, the frame
    // refused above is sent.
    brindle_port_ranges wider{};
    ASSERT_TRUE(brindle_parse_ports("3074-3075", &wider));
    endpoint_->setInjectPorts(wider);
    const std::vector<uint8_t> allowed = makeFrame(otherPort);
    EXPECT_EQ(endpoint_->inject(allowed.data(), allowed.size()), 0);
    const auto received = emulator.receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->bytes, allowed);
}

TEST_F(EmulatorEndpointTest, GivesAFrameFromASmallerBufferOnlyWhenItFits) {
    UdpTestSocket emulator("127.0.0.1");
    ASSERT_TRUE(emulator.sendTo(consoleFrame(1, 200), "127.0.0.1", port_));
    ASSERT_TRUE(test::waitReadable(endpoint_->selectableFd()));
    // A 200-byte datagram offered a 100-byte buffer is dropped as oversized with 0 returned, not
    // cut short.
    EXPECT_EQ(endpoint_->readFrame(buffer_.data(), 100), 0);
    EXPECT_EQ(endpoint_->counters().droppedOversized, 1u);
}

TEST_F(EmulatorEndpointTest, OneReadStopsAfterABoundedNumberOfDatagrams) {
    UdpTestSocket flooder("127.0.0.1");
    // Three full batches of junk lie ahead of the one real frame.
    const int flood = EmulatorEndpoint::kDatagramsPerRead * 3;
    for (int i = 0; i < flood; ++i)
        ASSERT_TRUE(flooder.sendTo(test::bytesOf("junk"), "127.0.0.1", port_));
    UdpTestSocket emulator("127.0.0.2");
    ASSERT_TRUE(emulator.sendTo(consoleFrame(1), "127.0.0.1", port_));
    ASSERT_TRUE(test::waitReadable(endpoint_->selectableFd()));

    int frames = 0;
    int reads = 0;
    // Every read gives up after its batch; the frame behind the flood comes
    // out in a later read, never lost.
    for (; reads < 10 && frames == 0; ++reads) {
        const uint64_t before = endpoint_->counters().droppedNotSystemLink;
        frames += endpoint_->readFrame(buffer_.data(), buffer_.size()) > 0 ? 1 : 0;
        EXPECT_LE(endpoint_->counters().droppedNotSystemLink - before,
                  static_cast<uint64_t>(EmulatorEndpoint::kDatagramsPerRead));
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(endpoint_->counters().floodBounded, 3u);
}

TEST_F(EmulatorEndpointTest, ForgetsAnEmulatorSilentForLongerThanItsLifetime) {
    UdpTestSocket emulator("127.0.0.1");
    ASSERT_GT(sendAndRead(emulator, consoleFrame(1)), 0);
    const std::vector<uint8_t> frame = consoleFrame(9);

    // At exactly kLifetime of silence the emulator is still sent to; one millisecond later it is
    // forgotten.
    clock_.advance(kLifetime);
    EXPECT_EQ(endpoint_->inject(frame.data(), frame.size()), 0);
    EXPECT_TRUE(emulator.receive().has_value()) << "still current at exactly the lifetime";

    clock_.advance(milliseconds(1));
    EXPECT_EQ(endpoint_->emulatorCount(), 0u);
    EXPECT_EQ(endpoint_->inject(frame.data(), frame.size()), 0);
    EXPECT_TRUE(emulator.drain(kQuiet).empty());
}

TEST_F(EmulatorEndpointTest, AFullTableKeepsItsEmulatorsUntilOneFallsSilent) {
    std::vector<std::unique_ptr<UdpTestSocket>> emulators;
    for (size_t i = 0; i < kTableSize; ++i) {
        emulators.push_back(std::make_unique<UdpTestSocket>("127.0.0.1"));
        ASSERT_GT(sendAndRead(*emulators.back(), consoleFrame(static_cast<uint8_t>(i))), 0);
    }
    UdpTestSocket latecomer("127.0.0.1");
    // With the table full, a new sender is dropped under droppedNoRoom and not served.
    EXPECT_EQ(sendAndRead(latecomer, consoleFrame(0x40)), 0);
    EXPECT_EQ(endpoint_->counters().droppedNoRoom, 1u);

    // Emulators 1 to 7 speak again at the half-way point, while emulator 0 stays silent since time
    // zero. Another half plus 1 ms puts it 1 ms past kLifetime, so the latecomer takes its place
    // and the count stays at 8.
    clock_.advance(kLifetime / 2);
    for (size_t i = 1; i < emulators.size(); ++i)
        ASSERT_GT(sendAndRead(*emulators[i], consoleFrame(static_cast<uint8_t>(i))), 0);
    clock_.advance(kLifetime / 2 + milliseconds(1));
    EXPECT_GT(sendAndRead(latecomer, consoleFrame(0x40)), 0) << "takes the silent one's place";
    EXPECT_EQ(endpoint_->emulatorCount(), kTableSize);
}

TEST_F(EmulatorEndpointTest, ACopySharesTheSocketAndOutlivesTheOriginal) {
    UdpTestSocket emulator("127.0.0.1");
    ASSERT_GT(sendAndRead(emulator, consoleFrame(1)), 0);
    // The copy shares the socket and takes the emulator list with it. open on the copy returns
    // true without binding, and resetting the original leaves the socket open for the copy.
    EmulatorEndpoint copy(*endpoint_);
    EXPECT_TRUE(copy.isOpen());
    EXPECT_EQ(copy.selectableFd(), endpoint_->selectableFd());
    EXPECT_TRUE(copy.open()) << "opening a copy binds nothing";
    EXPECT_EQ(copy.selectableFd(), endpoint_->selectableFd());

    endpoint_.reset();
    const std::vector<uint8_t> frame = consoleFrame(9);
    EXPECT_EQ(copy.inject(frame.data(), frame.size()), 0);
    const auto received = emulator.receive();
    ASSERT_TRUE(received.has_value()) << "the copy forgot the emulator";
    EXPECT_EQ(received->bytes, frame);
    EXPECT_EQ(copy.localAddress().port(), port_);

    // After close the copy reads and injects -1 like any closed endpoint.
    copy.close();
    EXPECT_FALSE(copy.isOpen());
    EXPECT_EQ(copy.readFrame(buffer_.data(), buffer_.size()), -1);
    EXPECT_EQ(copy.inject(frame.data(), frame.size()), -1);
}

TEST_F(EmulatorEndpointTest, ASecondEndpointOnTheSamePortDoesNotOpen) {
    EmulatorEndpoint second(spec_.c_str());
    // The port is already bound by the fixture's endpoint, so open fails and an error text is set.
    EXPECT_FALSE(second.open());
    EXPECT_NE(std::string(second.errorText()), "");
}

TEST(EmulatorEndpoint, TextThatIsNoEndpointDoesNotOpen) {
    // None of these opens: a device name, a missing port, port 0, a host name instead of a numeric
    // address, and empty text. Each leaves the descriptor at -1.
    for (const char *text : {"eth0", "udp:", "udp:0", "udp:localhost:9000", ""}) {
        EmulatorEndpoint endpoint(text);
        EXPECT_FALSE(endpoint.open()) << text;
        EXPECT_FALSE(endpoint.isOpen());
        EXPECT_EQ(endpoint.selectableFd(), -1);
    }
}

TEST(EmulatorEndpoint, FixedPeerIsSentToAtOnceAndIsTheOnlySenderHeard) {
    UdpTestSocket peer("127.0.0.1");
    UdpTestSocket other("127.0.0.1");
    const uint16_t port = freePort();
    // With a fixed peer, injection goes to it before it has sent anything. A datagram from any
    // other sender is dropped under droppedStranger. The peer's own frame is read as usual and not
    // echoed back to it.
    const std::string spec =
        "udp:" + std::to_string(port) + ",peer=127.0.0.1:" + std::to_string(peer.port());
    EmulatorEndpoint endpoint(spec.c_str());
    ASSERT_TRUE(endpoint.open()) << endpoint.errorText();
    std::vector<uint8_t> buffer(65535);

    const std::vector<uint8_t> frame = consoleFrame(9);
    EXPECT_EQ(endpoint.inject(frame.data(), frame.size()), 0);
    const auto received = peer.receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->bytes, frame);

    ASSERT_TRUE(other.sendTo(consoleFrame(2), "127.0.0.1", port));
    ASSERT_TRUE(test::waitReadable(endpoint.selectableFd()));
    EXPECT_EQ(endpoint.readFrame(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(endpoint.counters().droppedStranger, 1u);

    ASSERT_TRUE(peer.sendTo(consoleFrame(1), "127.0.0.1", port));
    ASSERT_TRUE(test::waitReadable(endpoint.selectableFd()));
    EXPECT_EQ(endpoint.readFrame(buffer.data(), buffer.size()), 100);
    EXPECT_TRUE(peer.drain(kQuiet).empty()) << "echoed to the peer";
    EXPECT_TRUE(other.drain(kQuiet).empty());
}

TEST(EmulatorEndpoint, ServesAnIpv6Emulator) {
    const uint16_t port = freePort("::1");
    // An IPv6 address is given in brackets before the port; frames are read from and injected to
    // the ::1 emulator as over IPv4.
    const std::string spec = "udp:[::1]:" + std::to_string(port);
    EmulatorEndpoint endpoint(spec.c_str());
    ASSERT_TRUE(endpoint.open()) << endpoint.errorText();
    UdpTestSocket emulator("::1");
    ASSERT_TRUE(emulator.sendTo(consoleFrame(1), "::1", port));
    ASSERT_TRUE(test::waitReadable(endpoint.selectableFd()));
    std::vector<uint8_t> buffer(65535);
    EXPECT_EQ(endpoint.readFrame(buffer.data(), buffer.size()), 100);
    const std::vector<uint8_t> frame = consoleFrame(9);
    EXPECT_EQ(endpoint.inject(frame.data(), frame.size()), 0);
    const auto received = emulator.receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->bytes, frame);
}

TEST(EmulatorEndpoint, FrameTooLargeForAnEmulatorIsNotSent) {
    const uint16_t port = freePort();
    UdpTestSocket peer("127.0.0.1");
    const std::string spec =
        "udp:" + std::to_string(port) + ",peer=127.0.0.1:" + std::to_string(peer.port());
    EmulatorEndpoint endpoint(spec.c_str());
    ASSERT_TRUE(endpoint.open());
    // 1519 bytes is one over the largest frame accepted, so inject refuses it with -1, counts it
    // under oversizedNotSent and sends nothing to the peer.
    const std::vector<uint8_t> jumbo = consoleFrame(9, 1519);
    EXPECT_EQ(endpoint.inject(jumbo.data(), jumbo.size()), -1);
    EXPECT_EQ(endpoint.counters().oversizedNotSent, 1u);
    EXPECT_TRUE(peer.drain(kQuiet).empty());
}

}  // namespace
}  // namespace brindle

/*
 * Tests the frame codec: buildSimFrame and buildPresenceFrame write wire frames, stampSimFrame
 * rewrites the sequence and send time in place, parseSimFrame reads a frame back, and
 * parseHardwareAddress reads MAC text. Built frames are also checked against the relay checks
 * brindle_is_relayed_frame and brindle_inject_shape. A table of damaged frames, each altered at
 * one byte offset, must all be rejected by parseSimFrame.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim_frame.h"
#include "tunnel/capture_interface.h"

namespace brindle::linksim {
namespace {

SimFrame sample() {
    SimFrame frame;
    frame.source = {0x00, 0x50, 0xF2, 0x12, 0x34, 0x56};
    frame.runId = 0xCAFEF00D;
    frame.sequence = 41;
    frame.count = 1000;
    frame.sendTimeNs = 0x0123456789ABCDEFull;
    return frame;
}

// The buffer is exactly size bytes. EXPECT rather than ASSERT means a failed build still returns
// the zero-filled vector, and the caller's own checks then fail on it.
std::vector<uint8_t> build(const SimFrame &fields, size_t size) {
    std::vector<uint8_t> frame(size);
    EXPECT_TRUE(buildSimFrame(fields, frame.data(), frame.size(), size));
    return frame;
}

TEST(SimFrame, IsASystemLinkFrameAConsoleWouldSend) {
    const std::vector<uint8_t> frame = build(sample(), 300);
    EXPECT_TRUE(brindle_is_relayed_frame(frame.data(), frame.size()));
    // With no destination set, the frame goes to broadcast. Layout: destination, then source, then
    // EtherType 0x0800, then 0x45, an IPv4 header of version 4 with no options.
    const std::vector<uint8_t> header = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x50,
                                         0xF2, 0x12, 0x34, 0x56, 0x08, 0x00, 0x45};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), frame.begin()));
    // Offset 14 + 9 is the IPv4 protocol byte.
    EXPECT_EQ(frame[14 + 9], 17);                   // UDP
    EXPECT_EQ((frame[34] << 8) | frame[35], 3074);  // source port
    EXPECT_EQ((frame[36] << 8) | frame[37], 3074);  // destination port

    // A correct IPv4 header sums to all ones including its checksum.
    uint32_t sum = 0;
    // Bytes 14 to 33 are the 20-byte IPv4 header, summed as ten big-endian 16-bit words.
    for (size_t i = 14; i < 34; i += 2) {
        sum += static_cast<uint32_t>((frame[i] << 8) | frame[i + 1]);
    }
    // Folding the carries back in gives the ones' complement sum.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    EXPECT_EQ(sum, 0xFFFFu);
}

// Broadcast or unicast, what the relays inject: a console's frame by the
// injection rule.
TEST(SimFrame, KeepsTheInjectionRuleBroadcastAndUnicast) {
    const brindle_port_ranges ports = brindle_default_ports();
    SimFrame fields = sample();
    // The smallest size, a middle size and 1514 must all pass the injection check.
    for (size_t size : {kMinFrameSize, size_t{300}, size_t{1514}}) {
        const std::vector<uint8_t> frame = build(fields, size);
        EXPECT_EQ(brindle_inject_shape(frame.data(), frame.size(), 1500, &ports), BRINDLE_INJECT_OK)
            << size;
    }
    // Setting a destination makes the frame unicast; it is written to the first six bytes.
    fields.destination = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x0B};
    const std::vector<uint8_t> unicast = build(fields, 300);
    EXPECT_TRUE(std::equal(fields.destination.begin(), fields.destination.end(), unicast.begin()));
    EXPECT_EQ(brindle_inject_shape(unicast.data(), unicast.size(), 1500, &ports),
              BRINDLE_INJECT_OK);
    EXPECT_TRUE(parseSimFrame(unicast.data(), unicast.size()));
}

TEST(SimFrame, PresenceFrameIsSystemLinkTrafficOfNoRun) {
    const HardwareAddress source = sample().source;
    std::vector<uint8_t> frame(kMinFrameSize);
    // A presence frame needs kMinFrameSize bytes; one byte less is refused, as the last check
    // shows.
    ASSERT_TRUE(buildPresenceFrame(source, frame.data(), frame.size()));
    EXPECT_TRUE(brindle_is_relayed_frame(frame.data(), frame.size()));
    EXPECT_TRUE(std::equal(source.begin(), source.end(), frame.begin() + 6));
    EXPECT_FALSE(parseSimFrame(frame.data(), frame.size()).has_value());
    EXPECT_FALSE(buildPresenceFrame(source, frame.data(), frame.size() - 1));
}

TEST(SimFrame, RoundTripsAtEverySizeAndAfterRestamping) {
    for (size_t size : {kMinFrameSize, size_t{300}, size_t{1514}, kMaxFrameSize}) {
        std::vector<uint8_t> frame = build(sample(), size);
        // Restamping changes only the sequence and send time; source, run and count must survive
        // at every size up to kMaxFrameSize.
        stampSimFrame(frame.data(), 999, 77);
        const std::optional<SimFrame> parsed = parseSimFrame(frame.data(), frame.size());
        ASSERT_TRUE(parsed) << size;
        EXPECT_EQ(parsed->source, sample().source);
        EXPECT_EQ(parsed->runId, sample().runId);
        EXPECT_EQ(parsed->count, sample().count);
        EXPECT_EQ(parsed->sequence, 999u);
        EXPECT_EQ(parsed->sendTimeNs, 77u);
    }
}

// The buffer is filled with 0xEE so any write would show. The three refusals are: a size under the
// minimum; a size of 101 over a capacity of 100; and a size over kMaxFrameSize while claiming a
// capacity of 1 << 20. The last one only holds if the size is checked before anything is written.
TEST(SimFrame, RefusesSizesItCannotHoldWithoutWriting) {
    std::vector<uint8_t> buffer(100, 0xEE);
    EXPECT_FALSE(buildSimFrame(sample(), buffer.data(), buffer.size(), kMinFrameSize - 1));
    EXPECT_FALSE(buildSimFrame(sample(), buffer.data(), buffer.size(), 101));
    EXPECT_FALSE(buildSimFrame(sample(), buffer.data(), 1 << 20, kMaxFrameSize + 1));
    for (uint8_t byte : buffer) {
        ASSERT_EQ(byte, 0xEE);
    }
}

struct Damage {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> apply;
};

class DamagedSimFrame : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedSimFrame, IsNotTakenForOne) {
    // The 120-byte frame gives every damage offset below a byte to change.
    std::vector<uint8_t> frame = build(sample(), 120);
    GetParam().apply(frame);
    EXPECT_FALSE(parseSimFrame(frame.data(), frame.size()));
}

// Offsets follow the layout: 12-13 is the EtherType, 14 is version and header length (0x46 adds
// options), 23 is the protocol, 29 is the last source-address byte, and 35 is the low byte of the
// destination port. 42 is the first payload byte after the 8-byte UDP header at 34, 39 is the low
// byte of the UDP length, and 16-17 is the IPv4 total length, set to 40, below the 106 bytes
// carried. A sequence equal to count is refused, so sequences run from 0 to count - 1.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DamagedSimFrame,
    ::testing::
        Values(
            Damage{"Empty", [](std::vector<uint8_t> &f) { f.clear(); }},
            Damage{"HeadersOnly", [](std::vector<uint8_t> &f) { f.resize(kMinFrameSize - 1); }},
            Damage{"CutShort", [](std::vector<uint8_t> &f) { f.resize(100); }},
            Damage{"NotIpv4",
                   [](std::vector<uint8_t> &f) {
                       f[12] = 0x86;
                       f[13] = 0xDD;
                   }},
            Damage{"IpOptions", [](std::vector<uint8_t> &f) { f[14] = 0x46; }},
            Damage{"Tcp", [](std::vector<uint8_t> &f) { f[23] = 6; }},
            Damage{"OtherSourceAddress", [](std::vector<uint8_t> &f) { f[29] = 2; }},
            Damage{"OtherPort", [](std::vector<uint8_t> &f) { f[35] = 0x03; }},
            Damage{"OtherMagic", [](std::vector<uint8_t> &f) { f[42] ^= 0xFF; }},
            Damage{"UdpLengthDisagrees", [](std::vector<uint8_t> &f) { f[39] += 1; }},
            Damage{
                "IpLengthTooShort",
                [](std::vector<uint8_t> &f) {
                    f[16] = 0;
                    f[17] = 40;
                }},
            Damage{"SequenceAtCount",
                   [](std::vector<uint8_t> &f) { stampSimFrame(f.data(), 1000, 0); }}),
    [](const ::testing::TestParamInfo<Damage> &info) { return info.param.name; });

// Colons or dashes are both accepted, with hex digits in either case. Each of the six groups must
// be exactly two hex digits; null input is refused.
TEST(SimFrame, ParsesEitherSeparatorInHardwareAddresses) {
    const HardwareAddress want = {0x00, 0x50, 0xF2, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(parseHardwareAddress("00:50:F2:ab:cd:EF"), want);
    EXPECT_EQ(parseHardwareAddress("00-50-f2-AB-CD-ef"), want);
    for (const char *bad : {"", "00:50:F2:AB:CD", "00:50:F2:AB:CD:EF:01", "00:50:F2:AB:CD:EG",
                            "00.50.F2.AB.CD.EF", "0:50:F2:AB:CD:EF0", "00:50:F2:AB:CD:E"}) {
        EXPECT_FALSE(parseHardwareAddress(bad)) << bad;
    }
    EXPECT_FALSE(parseHardwareAddress(nullptr));
}

}  // namespace
}  // namespace brindle::linksim

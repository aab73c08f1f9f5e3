// CaptureInterface on a real veth pair: the test plays a console on the far
// end inside a throwaway namespace and captures on the near end.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "capture_steps.h"
#include "support/netns.h"
#include "support/raw_link.h"
#include "support/test_frames.h"
#include "support/veth_test.h"
#include "tunnel/capture_interface.h"
#include "tunnel/mac_address.h"

namespace brindle {
namespace {

using test::FrameSpec;
using test::makeFrame;
using test::readWithin;

constexpr std::chrono::milliseconds kWaitLimit{5000};
// Long enough for a frame on a veth pair to be delivered many times over.
constexpr std::chrono::milliseconds kSettle{100};
constexpr size_t kBufferSize = 65535;

bool waitReadable(const CaptureInterface &capture, std::chrono::milliseconds limit) {
    pollfd readable{capture.selectableFd(), POLLIN, 0};
    return readable.fd >= 0 && poll(&readable, 1, static_cast<int>(limit.count())) > 0;
}

class CaptureOnVeth : public test::VethTest {
protected:
    CaptureInterface openCapture() {
        CaptureInterface capture(pair_->hostDevice().c_str());
        EXPECT_TRUE(capture.open()) << capture.errorText();
        return capture;
    }
};

struct FrameCase {
    const char *name;
    FrameSpec spec;
    bool systemLink;  // what brindle_capture_is_system_link says of the bytes
    bool delivered;   // the capture helper passes only system-link IPv4 frames
};

class CapturedFrames : public CaptureOnVeth, public ::testing::WithParamInterface<FrameCase> {};

FrameSpec spec(uint16_t type, uint32_t source, uint32_t destination, size_t size = 60) {
    FrameSpec frame;
    frame.etherType = type;
    frame.ipSource = source;
    frame.ipDestination = destination;
    frame.size = size;
    return frame;
}

// A system-link frame sent after the frame under test: once it has arrived,
// anything sent before it would have arrived too.
const FrameSpec kFence = spec(0x0800, 0x00000001, 0xFFFFFFFF, 99);

// Frames arrive byte for byte and the system-link test judges them at the
// fixed offsets; the helper lets through only what is system-link and IPv4,
// so anything else never reaches this process.
TEST_P(CapturedFrames, ArriveWholeOnlyWhenSystemLinkIpv4) {
    CaptureInterface capture = openCapture();
    const std::vector<uint8_t> sent = makeFrame(GetParam().spec);
    ASSERT_TRUE(console_->send(sent));
    ASSERT_TRUE(console_->send(makeFrame(kFence)));

    const std::vector<uint8_t> got = readWithin(capture, kWaitLimit);
    if (!GetParam().delivered) {
        EXPECT_EQ(got, makeFrame(kFence));
        return;
    }
    ASSERT_EQ(got, sent);
    EXPECT_EQ(static_cast<bool>(brindle_capture_is_system_link(got.data(), got.size())),
              GetParam().systemLink);
    EXPECT_EQ(MacAddress::sourceOf(got.data()).bytes, GetParam().spec.source);
    EXPECT_EQ(readWithin(capture, kWaitLimit), makeFrame(kFence));
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, CapturedFrames,
    ::testing::Values(
        FrameCase{"FromConsoleAddress", spec(0x0800, 0x00000001, 0xFFFFFFFF), true, true},
        FrameCase{"ToConsoleAddress", spec(0x0800, 0x0A000002, 0x00000001), true, true},
        FrameCase{"OrdinaryIpv4", spec(0x0800, 0x0A000002, 0x0A000003), false, false},
        FrameCase{"ArpWithMatchingBytes", spec(0x0806, 0x00000001, 0x0A000003), true, false},
        FrameCase{"Ipv6WithMatchingBytes", spec(0x86DD, 0xDEADBEEF, 0x00000001), true, false},
        // A VLAN tag shifts the real addresses; tagged frames are not IPv4
        // frames and stay with the helper whatever their bytes say.
        FrameCase{"VlanTaggedWithMatchingBytes", spec(0x8100, 0x00000001, 0x0A000003), true, false},
        FrameCase{"LittleEndianOneIsNotIt", spec(0x0800, 0x01000000, 0x01000000), false, false},
        FrameCase{"NeighbouringAddressIsNotIt", spec(0x0800, 0x00000002, 0x00000100), false, false},
        FrameCase{"SmallestJudgedFrame", spec(0x0800, 0x0A000002, 0x00000001, 38), true, true},
        FrameCase{"LargeFrame", spec(0x0800, 0x00000001, 0xFFFFFFFF, 1514), true, true}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return info.param.name; });

TEST_F(CaptureOnVeth, ReadFrameGivesMinusOneWhenClosedAndZeroWhenIdle) {
    CaptureInterface capture(pair_->hostDevice().c_str());
    std::vector<uint8_t> buffer(kBufferSize);
    EXPECT_EQ(capture.readFrame(buffer.data(), buffer.size()), -1);

    ASSERT_TRUE(capture.open()) << capture.errorText();
    EXPECT_EQ(capture.readFrame(buffer.data(), buffer.size()), 0);

    capture.close();
    EXPECT_FALSE(capture.isOpen());
    EXPECT_EQ(capture.readFrame(buffer.data(), buffer.size()), -1);
    EXPECT_EQ(capture.selectableFd(), -1);
}

TEST_F(CaptureOnVeth, ShortFramesKeepTheirExactLength) {
    CaptureInterface capture = openCapture();
    for (size_t size : {size_t{37}, size_t{38}}) {
        const std::vector<uint8_t> sent = makeFrame(spec(0x0800, 0x0A000002, 0x00000001, size));
        ASSERT_TRUE(console_->send(sent));
        EXPECT_EQ(readWithin(capture, kWaitLimit), sent) << size << " bytes";
    }
}

// A frame larger than the buffer is dropped, and only that frame: the next
// read gets the following one, and nothing is ever written past the capacity.
TEST_F(CaptureOnVeth, FrameLargerThanBufferIsDroppedAlone) {
    CaptureInterface capture = openCapture();
    const std::vector<uint8_t> large = makeFrame(spec(0x0800, 1, 0xFFFFFFFF, 100));
    const std::vector<uint8_t> small = makeFrame(spec(0x0800, 1, 0xFFFFFFFF, 64));
    ASSERT_TRUE(console_->send(large));
    ASSERT_TRUE(console_->send(small));
    ASSERT_TRUE(waitReadable(capture, kWaitLimit));

    std::vector<uint8_t> buffer(80, 0xEE);
    constexpr size_t kCapacity = 64;
    EXPECT_EQ(capture.readFrame(buffer.data(), kCapacity), 0);
    EXPECT_TRUE(
        std::all_of(buffer.begin() + kCapacity, buffer.end(), [](uint8_t b) { return b == 0xEE; }));

    int got = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (got == 0 && std::chrono::steady_clock::now() < deadline) {
        got = capture.readFrame(buffer.data(), kCapacity);
    }
    ASSERT_EQ(got, 64);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), buffer.begin()));
    EXPECT_TRUE(
        std::all_of(buffer.begin() + kCapacity, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
}

// With receive offloads on, the library sizes each ring slot for a 64 KiB
// frame; the ring still holds a burst of a few hundred frames that arrives
// while nobody reads.
TEST_F(CaptureOnVeth, BurstWaitsWholeInTheRingWhileNobodyReads) {
    std::string output;
    ASSERT_EQ(test::runCommand({"ethtool", "-K", pair_->hostDevice(), "gro", "on"}, &output), 0)
        << output;
    CaptureInterface capture = openCapture();
    constexpr int kBurst = 200;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(console_->send(makeFrame(spec(0x0800, 1, static_cast<uint32_t>(i), 60))));
    }
    std::this_thread::sleep_for(kSettle);

    int read = 0;
    std::vector<uint8_t> buffer(kBufferSize);
    while (read <= kBurst && capture.readFrame(buffer.data(), buffer.size()) > 0) {
        ++read;
    }
    EXPECT_EQ(read, kBurst);
}

TEST_F(CaptureOnVeth, InjectedFrameReachesTheConsoleUnchanged) {
    CaptureInterface capture = openCapture();
    const std::vector<uint8_t> frame = makeFrame(spec(0x0800, 0x00000001, 0xFFFFFFFF, 300));
    ASSERT_EQ(capture.inject(frame.data(), frame.size()), 0) << capture.errorText();
    EXPECT_EQ(console_->receive(kWaitLimit), frame);

    capture.close();
    EXPECT_EQ(capture.inject(frame.data(), frame.size()), -1);
}

// A handle never reads back its own injection, but every other handle on
// the segment does: the relay's console learning has to stop those.
TEST_F(CaptureOnVeth, OtherHandlesOnTheSegmentSeeAnInjectionItsSenderDoesNot) {
    CaptureInterface injector = openCapture();
    CaptureInterface bystander = openCapture();
    const std::vector<uint8_t> frame = makeFrame(spec(0x0800, 0x00000001, 0xFFFFFFFF, 120));
    ASSERT_EQ(injector.inject(frame.data(), frame.size()), 0);

    EXPECT_EQ(readWithin(bystander, kWaitLimit), frame);
    EXPECT_TRUE(readWithin(injector, kSettle).empty());
}

// Reopening drops the old handle with whatever it still held.
TEST_F(CaptureOnVeth, ReopeningReplacesTheHandle) {
    CaptureInterface capture = openCapture();
    const std::vector<uint8_t> first = makeFrame(spec(0x0800, 1, 0xFFFFFFFF, 70));
    ASSERT_TRUE(console_->send(first));
    ASSERT_TRUE(waitReadable(capture, kWaitLimit));

    ASSERT_TRUE(capture.open()) << capture.errorText();
    EXPECT_TRUE(capture.isOpen());
    std::vector<uint8_t> buffer(kBufferSize);
    EXPECT_EQ(capture.readFrame(buffer.data(), buffer.size()), 0);

    const std::vector<uint8_t> second = makeFrame(spec(0x0800, 1, 0xFFFFFFFF, 80));
    ASSERT_TRUE(console_->send(second));
    EXPECT_EQ(readWithin(capture, kWaitLimit), second);
}

TEST_F(CaptureOnVeth, CopiesOfAClosedInterfaceStayClosed) {
    const CaptureInterface closed(pair_->hostDevice().c_str());
    CaptureInterface copy(closed);
    EXPECT_FALSE(copy.isOpen());
    EXPECT_STREQ(copy.deviceName(), pair_->hostDevice().c_str());

    CaptureInterface assigned = openCapture();
    assigned = closed;
    EXPECT_FALSE(assigned.isOpen());
    std::vector<uint8_t> buffer(kBufferSize);
    EXPECT_EQ(assigned.readFrame(buffer.data(), buffer.size()), -1);
}

// Each copy of an open interface owns a handle: both see the same traffic,
// and closing one leaves the other working.
TEST_F(CaptureOnVeth, CopiesOfAnOpenInterfaceOwnTheirHandles) {
    auto original = std::make_unique<CaptureInterface>(openCapture());
    CaptureInterface copied(*original);
    CaptureInterface assigned("lo");
    assigned = *original;
    ASSERT_TRUE(copied.isOpen());
    ASSERT_TRUE(assigned.isOpen());
    EXPECT_STREQ(assigned.deviceName(), pair_->hostDevice().c_str());
    EXPECT_NE(copied.selectableFd(), original->selectableFd());

    const std::vector<uint8_t> first = makeFrame(spec(0x0800, 1, 0xFFFFFFFF, 90));
    ASSERT_TRUE(console_->send(first));
    EXPECT_EQ(readWithin(*original, kWaitLimit), first);
    EXPECT_EQ(readWithin(copied, kWaitLimit), first);
    EXPECT_EQ(readWithin(assigned, kWaitLimit), first);

    original.reset();
    const std::vector<uint8_t> second = makeFrame(spec(0x0800, 1, 0xFFFFFFFF, 91));
    ASSERT_TRUE(console_->send(second));
    EXPECT_EQ(readWithin(copied, kWaitLimit), second);
    EXPECT_EQ(readWithin(assigned, kWaitLimit), second);
}

TEST_F(CaptureOnVeth, DeviceListOffersEthernetDevicesOnlyForDetection) {
    std::vector<CaptureDevice> devices;
    std::string error;
    ASSERT_TRUE(listCaptureDevices(devices, &error)) << error;

    auto find = [&](const std::string &name) {
        return std::find_if(devices.begin(), devices.end(),
                            [&](const CaptureDevice &device) { return device.name == name; });
    };
    const auto veth = find(pair_->hostDevice());
    ASSERT_NE(veth, devices.end());
    EXPECT_TRUE(veth->ethernet);
    EXPECT_FALSE(veth->loopback);
    EXPECT_TRUE(isAutoDetectable(*veth));

    const auto loopback = find("lo");
    ASSERT_NE(loopback, devices.end());
    EXPECT_TRUE(loopback->loopback);
    EXPECT_FALSE(isAutoDetectable(*loopback));

    const auto any = find("any");
    if (any != devices.end()) {
        EXPECT_FALSE(isAutoDetectable(*any));
    }
}

}  // namespace
}  // namespace brindle

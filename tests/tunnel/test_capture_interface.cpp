// The parts of CaptureInterface that need no device: the byte test, the
// closed state, names and the detection rule.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_frames.h"
#include "tunnel/capture_interface.h"
#include "tunnel/console_free_device.h"

namespace brindle {
namespace {

// Addresses are given as 32-bit numbers. The rows show that the ether type is never consulted and
// that only the value 0x00000001 in source or destination matches; byte-swapped or shifted ones,
// zero and all-ones do not.
struct ByteCase {
    const char *name;
    uint32_t ipSource;
    uint32_t ipDestination;
    uint16_t etherType;
    bool systemLink;
};

class SystemLinkTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(SystemLinkTest, LooksOnlyAtTheAddressBytes) {
    test::FrameSpec spec;
    spec.ipSource = GetParam().ipSource;
    spec.ipDestination = GetParam().ipDestination;
    spec.etherType = GetParam().etherType;
    spec.size = 38;
    // Exactly 38 bytes on the heap, so a read past byte 37 would be caught by
    // the sanitizers.
    const std::vector<uint8_t> frame = test::makeFrame(spec);
    // The function returns an integer flag, so it is cast to bool and any nonzero value counts as
    // a match.
    EXPECT_EQ(static_cast<bool>(brindle_capture_is_system_link(frame.data(), frame.size())),
              GetParam().systemLink);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, SystemLinkTest,
    ::testing::Values(ByteCase{"SourceIsConsoleAddress", 0x00000001, 0x0A000001, 0x0800, true},
                      ByteCase{"DestinationIsConsoleAddress", 0xC0A80001, 0x00000001, 0x0800, true},
                      ByteCase{"BothAreConsoleAddress", 0x00000001, 0x00000001, 0x0800, true},
                      ByteCase{"AnyTypeWithMatchingBytes", 0x00000001, 0x00000000, 0x1234, true},
                      ByteCase{"ZeroAddresses", 0x00000000, 0x00000000, 0x0800, false},
                      ByteCase{"ByteSwappedOne", 0x01000000, 0x01000000, 0x0800, false},
                      ByteCase{"OneInAnotherByte", 0x00000100, 0x00010000, 0x0800, false},
                      ByteCase{"AllOnes", 0xFFFFFFFF, 0xFFFFFFFF, 0x0800, false},
                      ByteCase{"AddressPlusOne", 0x00000002, 0x10000001, 0x0800, false}),
    [](const ::testing::TestParamInfo<ByteCase> &info) { return info.param.name; });

// An interface built from a name but never opened returns -1 from every read, injection and
// descriptor query. Closing it again is harmless and leaves it closed.
TEST(CaptureInterfaceClosed, ReadsAndInjectionsReportNoHandle) {
    CaptureInterface capture("eth0");
    std::vector<uint8_t> buffer(64);
    EXPECT_FALSE(capture.isOpen());
    EXPECT_EQ(capture.readFrame(buffer.data(), buffer.size()), -1);
    EXPECT_EQ(capture.inject(buffer.data(), buffer.size()), -1);
    EXPECT_EQ(capture.selectableFd(), -1);
    capture.close();
    EXPECT_FALSE(capture.isOpen());
}

// Copy construction, copy assignment and move construction each carry the name and the closed
// state across. Assigning over "eth1" replaces its name with "eth0".
TEST(CaptureInterfaceClosed, CopiesAndMovesOfAClosedInterfaceStayClosed) {
    const CaptureInterface source("eth0");
    CaptureInterface copy(source);
    EXPECT_FALSE(copy.isOpen());
    EXPECT_STREQ(copy.deviceName(), "eth0");

    CaptureInterface assigned("eth1");
    assigned = source;
    EXPECT_FALSE(assigned.isOpen());
    EXPECT_STREQ(assigned.deviceName(), "eth0");

    CaptureInterface moved(std::move(copy));
    EXPECT_FALSE(moved.isOpen());
    EXPECT_STREQ(moved.deviceName(), "eth0");
}

// A 255-character name is kept whole. A 256-character one comes back empty rather than as a cut
// prefix, just as an empty or null name does.
TEST(CaptureInterfaceName, KeepsNamesUpTo255CharactersAndNeverCutsLongerOnes) {
    const std::string longest(255, 'x');
    EXPECT_EQ(CaptureInterface(longest.c_str()).deviceName(), longest);
    EXPECT_STREQ(CaptureInterface(std::string(256, 'y').c_str()).deviceName(), "");
    EXPECT_STREQ(CaptureInterface("").deviceName(), "");
    EXPECT_STREQ(CaptureInterface(nullptr).deviceName(), "");
}

// The name is chosen so that no device carries it. open must fail, leave the interface closed and
// leave an error text behind.
TEST(CaptureInterfaceOpen, MissingDeviceFailsAndStaysClosed) {
    CaptureInterface capture("brindle-none0");
    EXPECT_FALSE(capture.open());
    EXPECT_FALSE(capture.isOpen());
    EXPECT_STRNE(capture.errorText(), "");
}

struct DeviceCase {
    const char *name;
    CaptureDevice device;
    bool detectable;
};

class AutoDetectTest : public ::testing::TestWithParam<DeviceCase> {};

// The rows show that only a device flagged Ethernet passes. Loopback, the name "any", a device
// that leads nowhere and an unnamed device are refused even when they claim Ethernet.
TEST_P(AutoDetectTest, OpensOnlyEthernetDevices) {
    EXPECT_EQ(isAutoDetectable(GetParam().device), GetParam().detectable);
}

// Builds one device entry for the table. leadsNowhere defaults to false because only one row sets
// it.
CaptureDevice device(const char *name, bool ethernet, bool loopback, bool leadsNowhere = false) {
    CaptureDevice entry;
    entry.name = name;
    entry.ethernet = ethernet;
    entry.loopback = loopback;
    entry.leadsNowhere = leadsNowhere;
    return entry;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AutoDetectTest,
    ::testing::Values(DeviceCase{"Ethernet", device("eth0", true, false), true},
                      DeviceCase{"Loopback", device("lo", false, true), false},
                      DeviceCase{"LoopbackClaimingEthernet", device("lo", true, true), false},
                      DeviceCase{"Any", device("any", false, false), false},
                      DeviceCase{"AnyClaimingEthernet", device("any", true, false), false},
                      DeviceCase{"Tunnel", device("tun0", false, false), false},
                      DeviceCase{"LeadingNowhere", device("ifb0", true, false, true), false},
                      DeviceCase{"PseudoDevice", device("nflog", false, false), false},
                      DeviceCase{"Unnamed", device("", false, false), false}),
    [](const ::testing::TestParamInfo<DeviceCase> &info) { return info.param.name; });

struct DriverCase {
    const char *driver;
    bool leadsNowhere;
};

class DriverTest : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DriverTest, OnlyIfbAndDummyLeadNowhere) {
    // The function returns an int, so it is compared against zero. The rows show that matching is
    // on the whole driver name: "ifbx" does not count as "ifb".
    EXPECT_EQ(brindleDriverLeadsNowhere(GetParam().driver) != 0, GetParam().leadsNowhere);
}

// Emulators sit behind tap devices, containers behind veth and bridges.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverTest,
                         ::testing::Values(DriverCase{"ifb", true}, DriverCase{"dummy", true},
                                           DriverCase{"veth", false}, DriverCase{"bridge", false},
                                           DriverCase{"tun", false}, DriverCase{"e1000e", false},
                                           DriverCase{"virtio_net", false},
                                           DriverCase{"ifbx", false}, DriverCase{"", false}),
                         [](const ::testing::TestParamInfo<DriverCase> &info) {
                             // GoogleTest refuses an empty test name, so the row with an empty
                             // driver is named "Empty" instead.
                             return info.param.driver[0] != '\0' ? std::string(info.param.driver)
                                                                 : std::string("Empty");
                         });

}  // namespace
}  // namespace brindle

// Which capture interface a run uses, and the device list's text.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface_choice.h"

namespace brindle::relay {
namespace {

// The device list the cases choose from. eth0 has an empty description, which formatDeviceList
// still puts a tab in front of.
const std::vector<CaptureDevice> kDevices = {
    {"eth0", "", true, false},
    {"wlan0", "Wireless", true, false},
};

// option is the value given for the run, or nullopt when none is given. lastNic is the remembered
// entry, listed says whether the device list is passed or a null pointer, and want is the expected
// result.
struct Case {
    const char *name;
    std::optional<std::string> option;
    const char *lastNic;
    bool listed;
    const char *want;
};

// Prints only the case name, so a failing parameter shows its name rather than the raw bytes of
// the struct.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class InterfaceChoiceTest : public ::testing::TestWithParam<Case> {};

TEST_P(InterfaceChoiceTest, PicksTheEntryTheWindowWouldHold) {
    const Case &c = GetParam();
    EXPECT_EQ(
        chooseInterface(c.option, QString::fromLatin1(c.lastNic), c.listed ? &kDevices : nullptr),
        QString::fromLatin1(c.want));
}

// "" means no capture and "*" means auto detection. A given value is used as it stands, apart from
// "none" and "auto". A remembered device stands only if its exact name is listed. A remembered
// "udp:" endpoint stands even without a list, but not "udp:99680", whose port does not fit in 16
// bits.
const Case kCases[] = {
    {"NoneMeansNoCapture", std::string("none"), "eth0", true, ""},
    {"AutoDetects", std::string("auto"), "eth0", true, "*"},
    {"NamedDeviceAsGiven", std::string("eth9"), "eth0", true, "eth9"},
    {"RememberedDevicePresent", std::nullopt, "wlan0", true, "wlan0"},
    {"RememberedDeviceGone", std::nullopt, "eth7", true, "*"},
    {"RememberedAutoDetection", std::nullopt, "*", true, "*"},
    {"NothingRemembered", std::nullopt, "", true, "*"},
    {"DevicesNotListed", std::nullopt, "eth0", false, "*"},
    // A prefix of a device's name is no match.
    {"RememberedPrefixOnly", std::nullopt, "eth", true, "*"},
    {"NamedEndpointAsGiven", std::string("udp:9968"), "eth0", true, "udp:9968"},
    {"RememberedEndpoint", std::nullopt, "udp:9968,peer=127.0.0.1:9969", true,
     "udp:9968,peer=127.0.0.1:9969"},
    {"RememberedEndpointWithoutDeviceList", std::nullopt, "udp:9968", false, "udp:9968"},
    {"RememberedBrokenEndpoint", std::nullopt, "udp:99680", true, "*"},
    // Detection looks for devices only, whatever was remembered.
    {"AutoPassesOverARememberedEndpoint", std::string("auto"), "udp:9968", true, "*"},
};

INSTANTIATE_TEST_SUITE_P(Choices, InterfaceChoiceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

TEST(DeviceListTest, OneLinePerDeviceWithTabBeforeDescription) {
    // Each device gives one line of name, tab, description and newline; the tab stays even when
    // the description is empty. An empty list gives an empty string.
    EXPECT_EQ(formatDeviceList(kDevices), "eth0\t\nwlan0\tWireless\n");
    EXPECT_EQ(formatDeviceList({}), "");
}

// The second argument holds failure texts matched to the devices by position. An empty text leaves
// its device unmarked; any other text adds a tab and "cannot open: " plus the text.
TEST(DeviceListTest, DevicesThatCannotOpenGetAThirdColumn) {
    EXPECT_EQ(formatDeviceList(kDevices, {"", ""}), "eth0\t\nwlan0\tWireless\n");
    EXPECT_EQ(formatDeviceList(kDevices, {"", "permission denied"}),
              "eth0\t\nwlan0\tWireless\tcannot open: permission denied\n");
    // A short list of failures leaves the remaining devices unmarked.
    EXPECT_EQ(formatDeviceList(kDevices, {"no such device"}),
              "eth0\t\tcannot open: no such device\nwlan0\tWireless\n");
}

TEST(DeviceListTest, ProbeNamesTheReasonForADeviceThatIsNotThere) {
    // Probing a device that does not exist gives one failure text, and that text is not empty.
    const std::vector<std::string> failures =
        probeDevices({CaptureDevice{"brindle-absent0", "", true, false}});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_FALSE(failures[0].empty());
}

}  // namespace
}  // namespace brindle::relay

// The address and port checks that decide whether a run starts at all.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "app/core/field_check.h"
#include "app/core/status_texts.h"

namespace brindle {
namespace {

// One row of the table: the inputs checkFields gets (mode, address text, port text) and each field
// of the FieldCheck it must give back. usedAddress and usedPort are what the run goes on with
// after the check, so a port that failed reads 0.
struct FieldCase {
    const char *name;
    bool connect;
    const char *address;
    const char *port;
    const char *failure;  // empty: the run goes on
    // False only when hosting is asked for on a channel address; every other case takes its mode,
    // even one that then fails on its port (PortLetters).
    bool modeTaken;
    // Set when the address starts with '#' or '$'. A '#' further in, as in "a#b", leaves it an
    // ordinary address that gets the default port 5000.
    bool channel;
    const char *usedAddress;
    uint16_t usedPort;
    // Matched without regard to case while the address stays as typed, in either mode. A trailing
    // space is enough to miss, and a port that already failed leaves it unset.
    bool triggerWord;
};

class CheckFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CheckFields, DecidesTheRun) {
    const FieldCase &c = GetParam();
    // Both texts go through fromUtf8, so the char columns of the table are read as UTF-8.
    const FieldCheck check =
        checkFields(c.connect, QString::fromUtf8(c.address), QString::fromUtf8(c.port));
    // The failure is compared as the status text the user would see. No failure becomes the empty
    // string, which matches the cases whose failure column is empty.
    const std::string failure =
        check.failure ? status::text(StatusEvent{*check.failure}).toStdString() : std::string();
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(check.modeTaken, c.modeTaken);
    EXPECT_EQ(check.channel, c.channel);
    EXPECT_EQ(check.address.toStdString(), c.usedAddress);
    EXPECT_EQ(check.port, c.usedPort);
    EXPECT_EQ(check.triggerWord, c.triggerWord);
}

// Expected when hosting on a '#' or '$' address. HostWithHashChannel also has the port "abc" yet
// gets this text, so the channel check comes before the port check.
constexpr char kUseSettings[] = "Use Edit->Settings... to set channels.";
// Given for a port of 0, above 65535, with letters, with a sign or with a 0x prefix. 65535 passes,
// and an empty port becomes 5000.
constexpr char kInvalidPort[] = "Invalid port.";

INSTANTIATE_TEST_SUITE_P(
    Fields, CheckFields,
    ::testing::Values(
        FieldCase{"HostEmptyDefaultPort", false, "", "", "", true, false, "", 5000, false},
        FieldCase{"HostOnAddress", false, "192.0.2.1", "6000", "", true, false, "192.0.2.1", 6000,
                  false},
        FieldCase{"HostWithHashChannel", false, "#Games", "abc", kUseSettings, false, true,
                  "#Games", 0, false},
        FieldCase{"HostWithDollarChannel", false, "$x", "", kUseSettings, false, true, "$x", 0,
                  false},
        FieldCase{"ConnectChannelLowerCased", true, "#MyGames", "", "", true, true, "#mygames",
                  5000, false},
        FieldCase{"ConnectDollarChannel", true, "$LAN", "1", "", true, true, "$lan", 1, false},
        FieldCase{"ChannelLowerCasedEvenWithBadPort", true, "#ABC", "0", kInvalidPort, true, true,
                  "#abc", 0, false},
        FieldCase{"HashInsideIsNoChannel", true, "a#b", "", "", true, false, "a#b", 5000, false},
        FieldCase{"PortZero", true, "h", "0", kInvalidPort, true, false, "h", 0, false},
        FieldCase{"PortTooLarge", true, "h", "65536", kInvalidPort, true, false, "h", 0, false},
        FieldCase{"PortLetters", false, "", "50a0", kInvalidPort, true, false, "", 0, false},
        FieldCase{"PortNegative", true, "h", "-1", kInvalidPort, true, false, "h", 0, false},
        FieldCase{"PortHex", true, "h", "0x10", kInvalidPort, true, false, "h", 0, false},
        FieldCase{"PortLargest", true, "h", "65535", "", true, false, "h", 65535, false},
        FieldCase{"EmptyAddressBadPortFailsOnPort", true, "", "99999", kInvalidPort, true, false,
                  "", 0, false},
        FieldCase{"EmptyAddressIsLeftToTheRun", true, "", "", "", true, false, "", 5000, false},
        FieldCase{"TriggerWordKeepsItsCapitals", true, "VeRiDaN", "", "", true, false, "VeRiDaN",
                  5000, true},
        FieldCase{"SecondTriggerWordWhenHosting", false, "tolmek", "", "", true, false, "tolmek",
                  5000, true},
        FieldCase{"TriggerWordMustBeExact", true, "veridan ", "", "", true, false, "veridan ", 5000,
                  false},
        FieldCase{"TriggerWordAfterBadPortIsIgnored", true, "veridan", "x", kInvalidPort, true,
                  false, "veridan", 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindle

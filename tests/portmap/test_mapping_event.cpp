// What a router's outside address says about the way in from the Internet,
// and the "Port mapping: " line each outcome gives.

#include <string>

#include <gtest/gtest.h>

#include "portmap/mapping_event.h"

namespace brindle::portmap {
namespace {

// One address text a router might report, and the kind that classifyOutside is expected to give
// it.
struct OutsideCase {
    const char *address;
    OutsideKind kind;
};

class ClassifyOutsideTest : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(ClassifyOutsideTest, GivesTheKindOfTheAddress) {
    EXPECT_EQ(classifyOutside(GetParam().address), GetParam().kind) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(Addresses, ClassifyOutsideTest,
                         ::testing::Values(OutsideCase{"5.27.0.1", OutsideKind::Public},
                                           OutsideCase{"100.63.255.255", OutsideKind::Public},
                                           OutsideCase{"100.64.0.1", OutsideKind::SharedCgnat},
                                           OutsideCase{"100.127.255.254", OutsideKind::SharedCgnat},
                                           OutsideCase{"100.128.0.1", OutsideKind::Public},
                                           OutsideCase{"10.1.2.3", OutsideKind::Private},
                                           OutsideCase{"172.16.0.1", OutsideKind::Private},
                                           OutsideCase{"172.31.255.255", OutsideKind::Private},
                                           OutsideCase{"172.32.0.1", OutsideKind::Public},
                                           OutsideCase{"192.168.1.1", OutsideKind::Private},
                                           OutsideCase{"192.169.0.1", OutsideKind::Public},
                                           OutsideCase{"0.0.0.0", OutsideKind::Unknown},
                                           OutsideCase{"127.0.0.1", OutsideKind::Unknown},
                                           OutsideCase{"169.254.3.4", OutsideKind::Unknown},
                                           OutsideCase{"239.255.255.250", OutsideKind::Unknown},
                                           // Malformed text from a router is no address at all.
                                           OutsideCase{"", OutsideKind::Unknown},
                                           OutsideCase{"5.27.0", OutsideKind::Unknown},
                                           OutsideCase{"5.27.0.1 ", OutsideKind::Unknown},
                                           OutsideCase{"256.1.1.1", OutsideKind::Unknown},
                                           OutsideCase{"2001:db8::1", OutsideKind::Unknown}));

MappingEvent opened(const std::string &outside) {
    MappingEvent event;
    event.state = MappingState::Opened;
    event.protocol = Protocol::Upnp;
    event.outsideAddress = outside;
    event.externalPort = 5000;
    event.internalPort = 5000;
    event.lanAddress = "192.168.1.20";
    event.lifetime = std::chrono::seconds(3600);
    return event;
}

// masterSeen is the address the master server reports, or empty when it reported none. noteHas
// must appear in the judged note. An empty noteHas matches any note, since find("") returns 0.
struct JudgeCase {
    const char *name;
    const char *outside;
    const char *masterSeen;
    MappingState want;
    const char *noteHas;
};

class JudgeOutsideTest : public ::testing::TestWithParam<JudgeCase> {};

// Opened stays Opened when the outside address is public and the master agrees or saw nothing, and
// also when the router gave no address. It turns to NotEnough for a shared or private address, or
// when the master sees another public address.
TEST_P(JudgeOutsideTest, CallsTheMappingNotEnoughOnlyBehindAnotherNat) {
    const JudgeCase &c = GetParam();
    const MappingEvent judged = judgeOutside(opened(c.outside), c.masterSeen);
    EXPECT_EQ(judged.state, c.want);
    EXPECT_NE(judged.note.find(c.noteHas), std::string::npos) << judged.note;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, JudgeOutsideTest,
    ::testing::Values(
        JudgeCase{"PublicAndUnknownToTheMaster", "5.27.0.1", "", MappingState::Opened, ""},
        JudgeCase{"PublicAndTheSameAsTheMasterSees", "5.27.0.1", "5.27.0.1", MappingState::Opened,
                  ""},
        JudgeCase{"PublicButTheMasterSeesAnother", "5.27.0.1", "6.27.0.1", MappingState::NotEnough,
                  "the master server sees this machine as 6.27.0.1"},
        JudgeCase{"SharedAddressSpace", "100.72.1.2", "", MappingState::NotEnough, "100.64.0.0/10"},
        JudgeCase{"PrivateAddress", "192.168.0.2", "", MappingState::NotEnough, "private"},
        JudgeCase{"RouterGaveNoAddress", "", "6.27.0.1", MappingState::Opened, ""}),
    [](const ::testing::TestParamInfo<JudgeCase> &info) { return info.param.name; });

TEST(MappingLineTest, EachOutcomeGivesItsLineWithWhatAPersonNeeds) {
    MappingEvent event = opened("5.27.0.1");
    // Equal ports print no inside port, and a lease of 3600 s reads as renewed while hosting.
    EXPECT_EQ(mappingLine(event),
              "Port mapping: opened by UPnP IGD: outside address 5.27.0.1, UDP port 5000 to "
              "192.168.1.20 (renewed while hosting)");
    // A zero lease reads as permanent. An outside port of 5001 against an inside 5000 adds "port
    // 5000" after the LAN address.
    event.lifetime = std::chrono::seconds(0);
    event.protocol = Protocol::NatPmp;
    event.externalPort = 5001;
    EXPECT_EQ(mappingLine(event),
              "Port mapping: opened by NAT-PMP: outside address 5.27.0.1, UDP port 5001 to "
              "192.168.1.20 port 5000 (permanent, removed when hosting stops)");

    // A default event with only the inside port set is expected to give the no-answer line, naming
    // both protocols and the port to forward.
    MappingEvent none;
    none.internalPort = 5000;
    EXPECT_EQ(mappingLine(none),
              "Port mapping: no answer from the router (NAT-PMP, UPnP IGD): forward UDP 5000 to "
              "this machine's address by hand");

    // Refused carries the router's note into the line, then the advice to forward by hand; an
    // empty outside address changes nothing there.
    MappingEvent refused = opened("");
    refused.state = MappingState::Refused;
    refused.note = "not authorized";
    EXPECT_EQ(mappingLine(refused),
              "Port mapping: refused by the router (UPnP IGD): not authorized. Forward UDP 5000 "
              "to this machine's address by hand");

    // For Conflict the note holds the other machine's LAN address, which the line names as the
    // holder of the port.
    MappingEvent conflict = opened("5.27.0.1");
    conflict.state = MappingState::Conflict;
    conflict.note = "192.168.1.30";
    EXPECT_NE(mappingLine(conflict).find("UDP port 5000 is already forwarded to 192.168.1.30, "
                                         "another machine; left as it is"),
              std::string::npos);

    // A router's texts cannot break the line or run on.
    MappingEvent hostile = opened("5.27.0.1");
    // The note holds a newline, a forged mapping line and 500 more characters. The line must still
    // come out as one line under 300 characters.
    hostile.state = MappingState::Refused;
    hostile.note = "bad\nPort mapping: opened by UPnP IGD" + std::string(500, 'x');
    const std::string line = mappingLine(hostile);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_LT(line.size(), 300u);

    // A public outside address that the master sees differently carries its NotEnough verdict into
    // the printed line.
    const MappingEvent doubled = judgeOutside(opened("5.27.0.1"), "6.27.0.1");
    EXPECT_NE(mappingLine(doubled).find("a mapping here is not enough"), std::string::npos);
}

}  // namespace
}  // namespace brindle::portmap

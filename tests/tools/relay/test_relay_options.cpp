// The command line: every command and option, and the malformed lines that
// must end as usage errors with a message naming the fault.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_options.h"

namespace brindle::relay {
namespace {

using std::chrono::milliseconds;

// Drives the relay's command-line parser through a table of cases, each run as its own gtest
// instance. Each Case pairs an argument list with one of two outcomes. Lines that must parse carry
// a check lambda, which is run on the parsed RelayOptions. Lines that must be refused carry a
// fragment that has to appear in the parser's error message. ParsesOrRefuses picks its path from
// whether that fragment is set, and PrintTo and the instantiation's name generator label every
// instance with the case's name. The table covers defaults, both option spellings, options that do
// not apply to a command, value ranges and the rules for one or two --interface values.
struct Case {
    const char *name;
    std::vector<std::string> args;
    // Set for valid lines: checks the parsed options.
    std::function<void(const RelayOptions &)> check;
    // Set for invalid lines: a part of the error message.
    const char *error = nullptr;
};

// gtest finds this overload through argument-dependent lookup when it prints a parameter, so a
// failure names the case instead of dumping the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class RelayOptionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RelayOptionsTest, ParsesOrRefuses) {
    const Case &c = GetParam();
    std::string error;
    // The argument list starts at the command word, with no program name in front of it.
    const std::optional<RelayOptions> options = parseRelayOptions(c.args, error);
    // A set error fragment decides the branch. The parse must yield nothing, and the fragment only
    // has to occur somewhere in the message, so each case pins a stable part of the text. check is
    // never called on this path, which is why refused cases pass nullptr for it.
    if (c.error != nullptr) {
        ASSERT_FALSE(options.has_value());
        EXPECT_NE(error.find(c.error), std::string::npos) << "error was: " << error;
        return;
    }
    // An unexpected refusal stops here and shows the parser's message, before check would
    // dereference an empty optional.
    ASSERT_TRUE(options.has_value()) << error;
    c.check(*options);
}

// Valid and refused cases are mixed freely. Each entry becomes its own instance, named by its name
// field, so names must stay unique and usable as gtest identifiers.
const Case kCases[] = {
    {"HostDefaults",
     {"host"},
     [](const RelayOptions &o) {
         // With only the command given, every optional field stays unset and every switch false;
         // bind alone is compared against an empty string.
         EXPECT_EQ(o.command, Command::Host);
         EXPECT_EQ(o.bind, "");
         EXPECT_FALSE(o.port);
         EXPECT_FALSE(o.interfaceName);
         EXPECT_FALSE(o.channel);
         EXPECT_FALSE(o.maxPing);
         EXPECT_FALSE(o.hidden);
         EXPECT_FALSE(o.balancePing);
         EXPECT_FALSE(o.duration);
         EXPECT_FALSE(o.verbose);
     }},
    {"HostEverything",
     {"host",
      "--bind",
      "192.0.2.1",
      "--port",
      "5001",
      "--interface",
      "eth1",
      "--channel",
      "#lan",
      "--hidden",
      "--max-ping",
      "0",
      "--balance-ping",
      "--settings",
      "/tmp/x.ini",
      "--nick",
      "bob",
      "--master",
      "m.example",
      "--master-tcp",
      "6000",
      "--master-udp",
      "6001",
      "--duration",
      "2.5",
      "--verbose"},
     [](const RelayOptions &o) {
         // Every option given reaches its field. --duration "2.5" becomes 2500 milliseconds, and
         // the master ports become numbers (6000, 6001), while --port keeps its text "5001".
         EXPECT_EQ(o.bind, "192.0.2.1");
         EXPECT_EQ(o.port, "5001");
         EXPECT_EQ(o.interfaceName, "eth1");
         EXPECT_EQ(o.channel, "#lan");
         EXPECT_TRUE(o.hidden);
         // Comparing the optional with 0u passes only when it is set, so "--max-ping 0" counts as
         // a value, not as absent.
         EXPECT_EQ(o.maxPing, 0u);
         EXPECT_TRUE(o.balancePing);
         EXPECT_EQ(o.settingsFile, "/tmp/x.ini");
         EXPECT_EQ(o.nick, "bob");
         EXPECT_EQ(o.master, "m.example");
         EXPECT_EQ(o.masterTcp, 6000);
         EXPECT_EQ(o.masterUdp, 6001);
         EXPECT_EQ(o.duration, milliseconds(2500));
         EXPECT_TRUE(o.verbose);
     }},
    {"EqualsForm",
     {"host", "--port=7000", "--nick=", "--max-ping=4294967295"},
     [](const RelayOptions &o) {
         // The "--opt=value" form splits at the '='. "--nick=" gives a nick that is set but empty,
         // and 4294967295, the largest 32-bit unsigned value, is the top of --max-ping's range;
         // 4294967296 is refused further down.
         EXPECT_EQ(o.port, "7000");
         EXPECT_EQ(o.nick, "");
         EXPECT_EQ(o.maxPing, 4294967295u);
     }},
    // The run itself answers "Invalid port.", as the window's field does.
    {"PortPassedAsTyped",
     {"host", "--port", "abc"},
     [](const RelayOptions &o) { EXPECT_EQ(o.port, "abc"); }},
    {"ConnectTargetAfterOptions",
     {"connect", "--port", "5000", "#Lan"},
     [](const RelayOptions &o) {
         // The single positional word after the command is the target even when options come
         // before it.
         EXPECT_EQ(o.command, Command::Connect);
         EXPECT_EQ(o.target, "#Lan");
     }},
    {"ConnectKeySwitches",
     {"connect", "#lan", "--forget-key", "--require-secured"},
     [](const RelayOptions &o) {
         // Both key switches are plain flags, set by their presence alone.
         EXPECT_TRUE(o.forgetKey);
         EXPECT_TRUE(o.requireSecured);
     }},
    {"ConnectKeySwitchesOff",
     {"connect", "#lan"},
     [](const RelayOptions &o) {
         // Left out, both key switches read false.
         EXPECT_FALSE(o.forgetKey);
         EXPECT_FALSE(o.requireSecured);
     }},
    {"ConnectEmptyTarget", {"connect", ""}, [](const RelayOptions &o) { EXPECT_EQ(o.target, ""); }},
    {"ConnectTargetAfterDoubleDash",
     {"connect", "--", "-odd"},
     [](const RelayOptions &o) { EXPECT_EQ(o.target, "-odd"); }},
    {"LastValueWins",
     {"host", "--port", "1", "--port", "2"},
     [](const RelayOptions &o) { EXPECT_EQ(o.port, "2"); }},
    {"Interfaces",
     {"interfaces"},
     [](const RelayOptions &o) { EXPECT_EQ(o.command, Command::Interfaces); }},
    {"ChannelsWithCommon",
     {"channels", "--master", "m", "--master-tcp", "1"},
     [](const RelayOptions &o) { EXPECT_EQ(o.command, Command::Channels); }},
    {"PublicIp",
     {"public-ip", "--settings", "s.ini"},
     [](const RelayOptions &o) { EXPECT_EQ(o.command, Command::PublicIp); }},
    {"HelpAnywhere",
     {"connect", "x", "--help"},
     [](const RelayOptions &o) { EXPECT_EQ(o.command, Command::Help); }},
    {"HelpAlone", {"-h"}, [](const RelayOptions &o) { EXPECT_EQ(o.command, Command::Help); }},
    {"WholeSeconds",
     {"host", "--duration", "30"},
     [](const RelayOptions &o) { EXPECT_EQ(o.duration, milliseconds(30000)); }},
    {"MillisecondSeconds",
     {"host", "--duration", "0.001"},
     [](const RelayOptions &o) { EXPECT_EQ(o.duration, milliseconds(1)); }},

    {"NoCommand", {}, nullptr, "no command"},
    {"UnknownCommand", {"serve"}, nullptr, "unknown command serve"},
    {"UnknownOption", {"host", "--colour"}, nullptr, "unknown option --colour"},
    {"MissingValue", {"host", "--port"}, nullptr, "--port needs a value"},
    {"ValueOnSwitch", {"host", "--hidden=yes"}, nullptr, "--hidden takes no value"},
    {"HostOptionOnConnect",
     {"connect", "x", "--channel", "#a"},
     nullptr,
     "--channel does not apply to connect"},
    {"ForgetKeyOnHost", {"host", "--forget-key"}, nullptr, "--forget-key does not apply to host"},
    {"OptionOnInterfaces",
     {"interfaces", "--verbose"},
     nullptr,
     "--verbose does not apply to interfaces"},
    {"ConnectWithoutTarget", {"connect"}, nullptr, "connect needs a TARGET"},
    {"ConnectTwoTargets", {"connect", "a", "b"}, nullptr, "one TARGET, not b"},
    {"HostWithArgument", {"host", "extra"}, nullptr, "unexpected argument extra"},
    {"ChannelWithoutHash", {"host", "--channel", "lan"}, nullptr, "bad value for --channel"},
    {"ChannelOnlyHash", {"host", "--channel", "#"}, nullptr, "bad value for --channel"},
    {"ChannelTooLong",
     {"host", "--channel", "#abcdefghijklmnop"},
     nullptr,
     "bad value for --channel"},
    {"ChannelWithBlank", {"host", "--channel", "#a b"}, nullptr, "bad value for --channel"},
    {"NickTooLong", {"host", "--nick", "abcdefghijklmnopq"}, nullptr, "bad value for --nick"},
    {"MaxClients",
     {"host", "--max-clients", "8"},
     [](const RelayOptions &o) { EXPECT_EQ(o.maxClients, 8u); }},
    {"MaxClientsLetters",
     {"host", "--max-clients", "many"},
     nullptr,
     "bad value for --max-clients"},
    {"MaxClientsOnConnect",
     {"connect", "x", "--max-clients", "2"},
     nullptr,
     "--max-clients does not apply to connect"},
    {"MaxPingNegative", {"host", "--max-ping", "-1"}, nullptr, "bad value for --max-ping"},
    {"MaxPingTooLarge", {"host", "--max-ping", "4294967296"}, nullptr, "bad value for --max-ping"},
    {"MasterPortZero", {"channels", "--master-tcp", "0"}, nullptr, "bad value for --master-tcp"},
    {"MasterPortTooLarge",
     {"host", "--master-udp", "65536"},
     nullptr,
     "bad value for --master-udp"},
    {"MasterEmpty", {"public-ip", "--master", ""}, nullptr, "bad value for --master"},
    {"InterfaceEmpty", {"host", "--interface="}, nullptr, "bad value for --interface"},
    {"DeviceAndEndpoint",
     {"connect", "--interface", "eth0", "10.0.0.1", "--interface", "udp:9968,peer=10.0.0.9:9000"},
     [](const RelayOptions &o) {
         // Two --interface values fill interfaceName and then secondInterface in the order given.
         // The target between them is still taken as the one positional word.
         EXPECT_EQ(o.target, "10.0.0.1");
         EXPECT_EQ(o.interfaceName, std::optional<std::string>("eth0"));
         EXPECT_EQ(o.secondInterface, std::optional<std::string>("udp:9968,peer=10.0.0.9:9000"));
     }},
    {"EndpointAlone",
     {"host", "--interface", "udp:[::1]:9968"},
     [](const RelayOptions &o) {
         // A single endpoint goes into interfaceName, and secondInterface stays unset.
         EXPECT_EQ(o.interfaceName, std::optional<std::string>("udp:[::1]:9968"));
         EXPECT_FALSE(o.secondInterface);
     }},
    {"AutoAndEndpoint",
     {"host", "--interface", "udp:9968", "--interface", "auto"},
     [](const RelayOptions &o) {
         // Order of appearance, not the kind of value, picks the field: the endpoint comes first
         // here, so "auto" lands in secondInterface.
         EXPECT_EQ(o.interfaceName, std::optional<std::string>("udp:9968"));
         EXPECT_EQ(o.secondInterface, std::optional<std::string>("auto"));
     }},
    {"TwoEndpoints",
     {"host", "--interface", "udp:9968", "--interface", "udp:9969"},
     [](const RelayOptions &o) {
         // Two different endpoints are accepted. Two devices and the same endpoint twice are
         // refused below.
         EXPECT_EQ(o.secondInterface, std::optional<std::string>("udp:9969"));
     }},
    {"EndpointMalformed",
     {"host", "--interface", "udp:localhost:9968"},
     nullptr,
     "bad value for --interface 'udp:localhost:9968': an emulator endpoint is"},
    {"TwoDevices",
     {"host", "--interface", "eth0", "--interface", "eth1"},
     nullptr,
     "bad value for --interface 'eth1': two interfaces are a device and an emulator endpoint"},
    {"ThreeInterfaces",
     {"host", "--interface", "eth0", "--interface", "udp:1", "--interface", "udp:2"},
     nullptr,
     "at most two interfaces"},
    {"NoneWithEndpoint",
     {"host", "--interface", "none", "--interface", "udp:1"},
     nullptr,
     "none cannot go with another interface"},
    {"SameEndpointTwice",
     {"host", "--interface", "udp:1", "--interface", "udp:1"},
     nullptr,
     "the same endpoint twice"},
    {"SettingsEmpty", {"host", "--settings", ""}, nullptr, "bad value for --settings"},
    {"DurationZero", {"host", "--duration", "0"}, nullptr, "bad value for --duration"},
    {"DurationLetters", {"host", "--duration", "5s"}, nullptr, "bad value for --duration"},
    {"DurationBareFraction", {"host", "--duration", ".5"}, nullptr, "bad value for --duration"},
    {"DurationBelowMillisecond",
     {"host", "--duration", "0.0005"},
     nullptr,
     "bad value for --duration"},
    {"DurationOverAYear", {"host", "--duration", "31536001"}, nullptr, "bad value for --duration"},
    {"DoctorDefaults",
     {"doctor"},
     [](const RelayOptions &o) {
         // doctor leaves both --port and --seconds unset when they are not given.
         EXPECT_EQ(o.command, Command::Doctor);
         EXPECT_FALSE(o.port);
         EXPECT_FALSE(o.seconds);
     }},
    {"DoctorEverything",
     {"doctor", "--port", "5001", "--seconds", "2.5", "--master", "m.example", "--master-tcp",
      "6000", "--master-udp", "6001", "--settings", "/tmp/x.ini"},
     [](const RelayOptions &o) {
         // For doctor, --port parses to text as it does for host, though the refused cases below
         // show that doctor still rejects 0 and "50a". --seconds uses the decimal-seconds form
         // that --duration uses, so 2.5 gives 2500 ms; 601 is refused.
         EXPECT_EQ(o.port, std::optional<std::string>("5001"));
         EXPECT_EQ(o.seconds, std::optional<milliseconds>(2500));
         EXPECT_EQ(o.master, std::optional<std::string>("m.example"));
         EXPECT_EQ(o.masterTcp, std::optional<uint16_t>(6000));
         EXPECT_EQ(o.masterUdp, std::optional<uint16_t>(6001));
     }},
    {"DoctorPortZero", {"doctor", "--port", "0"}, nullptr, "bad value for --port"},
    {"DoctorPortNotANumber", {"doctor", "--port", "50a"}, nullptr, "bad value for --port"},
    {"DoctorSecondsZero", {"doctor", "--seconds", "0"}, nullptr, "bad value for --seconds"},
    {"DoctorSecondsTooMany", {"doctor", "--seconds", "601"}, nullptr, "bad value for --seconds"},
    {"DoctorTakesNoInterface",
     {"doctor", "--interface", "eth0"},
     nullptr,
     "--interface does not apply to doctor"},
    {"SecondsOnlyForDoctor",
     {"host", "--seconds", "5"},
     nullptr,
     "--seconds does not apply to host"},
    {"DoctorTakesNoArgument", {"doctor", "eth0"}, nullptr, "unexpected argument eth0"},
};

// The name generator turns each case into a suffix such as
// CommandLines/RelayOptionsTest.ParsesOrRefuses/HostDefaults.
INSTANTIATE_TEST_SUITE_P(CommandLines, RelayOptionsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brindle::relay

#pragma once

// The command line of brindle-relay.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "tunnel/protocol_limits.h"

namespace brindle::relay {

using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitUsage;

// The longest --seconds the doctor takes: longer shows nothing more.
constexpr std::chrono::milliseconds kMaxDoctorSeconds{600000};
// The longest --duration taken: a year.
constexpr std::chrono::milliseconds kMaxDuration{365LL * 24 * 3600 * 1000};

enum class Command { Help, Host, Connect, Interfaces, Channels, PublicIp, Doctor };

struct RelayOptions {
    Command command = Command::Help;

    // host: the local address to bind, empty for every address.
    std::string bind;
    // connect: the address, host name, #channel or $channel.
    std::string target;
    // Passed on as typed: the run itself refuses a port that is no port, as
    // the window's port field does.
    std::optional<std::string> port;
    // A device name, "auto" or "none"; unset picks the remembered device.
    std::optional<std::string> interfaceName;
    // A second --interface: an emulator endpoint beside a device (or the
    // device beside an endpoint), both served by one run.
    std::optional<std::string> secondInterface;

    // Values that override the settings for this run only.
    std::optional<std::string> channel;
    bool hidden = false;
    std::optional<uint32_t> maxPing;
    bool balancePing = false;
    // 0 for no maximum.
    std::optional<uint32_t> maxClients;
    // host: ask the home router to forward the port (unset: the setting).
    std::optional<bool> portMapping;
    // The UDP ports frames from peers may use: ports or ranges.
    std::optional<std::string> injectPorts;
    std::optional<std::string> settingsFile;
    std::optional<std::string> nick;
    std::optional<std::string> master;
    std::optional<uint16_t> masterTcp;
    std::optional<uint16_t> masterUdp;

    // host and connect: a file whose first line is the session password.
    std::optional<std::string> passwordFile;
    // Read from passwordFile before the run; never from the command line.
    std::string password;
    // connect: forget the key remembered for the target before the run.
    bool forgetKey = false;
    // connect: refuse an open host.
    bool requireSecured = false;

    std::optional<std::chrono::milliseconds> duration;
    bool verbose = false;

    // doctor: how long the devices are watched for consoles.
    std::optional<std::chrono::milliseconds> seconds;
};

// Parses the arguments after the program name. Nothing, with error set, on
// anything that is not a valid command line.
std::optional<RelayOptions> parseRelayOptions(const std::vector<std::string> &args,
                                              std::string &error);

std::string relayUsage();

// Whole seconds or a decimal fraction of them ("2", "0.5"), above zero and at
// most kMaxDuration.
std::optional<std::chrono::milliseconds> parseSeconds(const std::string &text);

}  // namespace brindle::relay

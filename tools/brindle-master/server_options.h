#pragma once

// The command line of brindle-master.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exit_status.h"

namespace brindle::server {

constexpr uint16_t kDefaultPort = 5555;
constexpr std::chrono::milliseconds kDefaultLeaseExpiry{30LL * 24 * 3600 * 1000};
// A lease no host has announced yet lapses after this long.
constexpr std::chrono::milliseconds kDefaultUnconfirmedExpiry{3600LL * 1000};
constexpr std::chrono::milliseconds kDefaultAnnounceExpiry{30000};
constexpr std::chrono::milliseconds kDefaultConnectionTimeout{5000};
constexpr size_t kDefaultMaxConnections = 512;
constexpr size_t kDefaultMaxConnectionsPerSource = 16;
constexpr size_t kDefaultMaxChannels = 100000;
constexpr size_t kDefaultMaxLeasesPerSource = 16;
constexpr size_t kMaxConfigurableCount = 1000000;

using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitUsage;

struct ServerOptions {
    // "::" serves IPv6 and IPv4 alike; an IPv4 address serves IPv4 only.
    std::string bindAddress = "::";
    bool bindAddressGiven = false;
    // 0 lets the system pick, a port of its own for each; the chosen ports
    // are logged when ready.
    uint16_t tcpPort = kDefaultPort;
    uint16_t udpPort = kDefaultPort;
    std::string stateFile = "brindle-master.state";
    std::chrono::milliseconds leaseExpiry = kDefaultLeaseExpiry;
    std::chrono::milliseconds unconfirmedExpiry = kDefaultUnconfirmedExpiry;
    std::chrono::milliseconds announceExpiry = kDefaultAnnounceExpiry;
    std::chrono::milliseconds connectionTimeout = kDefaultConnectionTimeout;
    size_t maxConnections = kDefaultMaxConnections;
    size_t maxConnectionsPerSource = kDefaultMaxConnectionsPerSource;
    size_t maxChannels = kDefaultMaxChannels;
    size_t maxLeasesPerSource = kDefaultMaxLeasesPerSource;
};

enum class OptionsStatus { Run, Help, Invalid };

struct ParsedOptions {
    OptionsStatus status = OptionsStatus::Invalid;
    ServerOptions options;
    std::string error;  // when Invalid
};

ParsedOptions parseServerOptions(int argc, const char *const *argv);

std::string usageText();

// A positive duration: a whole number with an optional unit ms, s, m, h or
// d; without a unit, seconds.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace brindle::server

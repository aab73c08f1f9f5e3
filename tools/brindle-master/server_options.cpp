#include "server_options.h"

#include <functional>
#include <vector>

#include "text_fields.h"

namespace brindle::server {
namespace {

// Ten years: long enough for any lease, short enough to never overflow a clock.
constexpr std::chrono::milliseconds kMaxDuration{10LL * 366 * 24 * 3600 * 1000};
constexpr size_t kMaxNumberDigits = 12;

std::optional<uint64_t> parseNumber(std::string_view text)
{
    return parseDecimal(text, kMaxNumberDigits);
}

std::optional<uint16_t> parsePort(std::string_view text)
{
    const std::optional<uint64_t> value = parseNumber(text);
    if (!value || *value > UINT16_MAX)
        return std::nullopt;
    return static_cast<uint16_t>(*value);
}

std::optional<size_t> parseCount(std::string_view text)
{
    const std::optional<uint64_t> value = parseNumber(text);
    if (!value || *value == 0 || *value > kMaxConfigurableCount)
        return std::nullopt;
    return static_cast<size_t>(*value);
}

struct Option {
    std::string_view name;
    // Stores the value; false when the value is not acceptable.
    std::function<bool(std::string_view, ServerOptions &)> apply;
};

template <typename T, typename Parse>
std::function<bool(std::string_view, ServerOptions &)> storeWith(T ServerOptions::*field, Parse parse)
{
    return [field, parse](std::string_view text, ServerOptions &options) {
        const auto value = parse(text);
        if (!value)
            return false;
        options.*field = *value;
        return true;
    };
}

std::vector<Option> optionTable()
{
    return {
        {"--bind",
         [](std::string_view text, ServerOptions &options) {
             if (text.empty())
                 return false;
             options.bindAddress = std::string(text);
             options.bindAddressGiven = true;
             return true;
         }},
        {"--port",
         [](std::string_view text, ServerOptions &options) {
             const std::optional<uint16_t> port = parsePort(text);
             if (!port)
                 return false;
             options.tcpPort = options.udpPort = *port;
             return true;
         }},
        {"--tcp-port", storeWith(&ServerOptions::tcpPort, parsePort)},
        {"--udp-port", storeWith(&ServerOptions::udpPort, parsePort)},
        {"--state-file",
         [](std::string_view text, ServerOptions &options) {
             if (text.empty())
                 return false;
             options.stateFile = std::string(text);
             return true;
         }},
        {"--lease-expiry", storeWith(&ServerOptions::leaseExpiry, parseDuration)},
        {"--announce-expiry", storeWith(&ServerOptions::announceExpiry, parseDuration)},
        {"--timeout", storeWith(&ServerOptions::connectionTimeout, parseDuration)},
        {"--max-connections", storeWith(&ServerOptions::maxConnections, parseCount)},
        {"--max-per-source", storeWith(&ServerOptions::maxConnectionsPerSource, parseCount)},
        {"--max-channels", storeWith(&ServerOptions::maxChannels, parseCount)},
    };
}

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text)
{
    struct Unit {
        std::string_view suffix;
        int64_t milliseconds;
    };
    // "ms" before "m" and "s", so the longest suffix wins.
    constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000},
                               {"d", 86400000}};
    int64_t scale = 1000;
    for (const Unit &unit : kUnits) {
        if (text.size() > unit.suffix.size() &&
            text.substr(text.size() - unit.suffix.size()) == unit.suffix) {
            scale = unit.milliseconds;
            text.remove_suffix(unit.suffix.size());
            break;
        }
    }
    const std::optional<uint64_t> number = parseNumber(text);
    if (!number || *number == 0 ||
        *number > static_cast<uint64_t>(kMaxDuration.count() / scale))
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<int64_t>(*number) * scale);
}

ParsedOptions parseServerOptions(int argc, const char *const *argv)
{
    ParsedOptions parsed;
    const std::vector<Option> table = optionTable();
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            parsed.status = OptionsStatus::Help;
            return parsed;
        }
        std::string_view name = argument;
        std::optional<std::string_view> value;
        const size_t equals = argument.find('=');
        if (equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        const Option *option = nullptr;
        for (const Option &candidate : table) {
            if (candidate.name == name)
                option = &candidate;
        }
        if (option == nullptr) {
            parsed.error = "unknown option " + std::string(argument);
            return parsed;
        }
        if (!value) {
            if (i + 1 >= argc) {
                parsed.error = std::string(name) + " needs a value";
                return parsed;
            }
            value = argv[++i];
        }
        if (!option->apply(*value, parsed.options)) {
            parsed.error = "bad value for " + std::string(name) + ": " + std::string(*value);
            return parsed;
        }
    }
    parsed.status = OptionsStatus::Run;
    return parsed;
}

std::string usageText()
{
    return "Usage: brindle-master [options]\n"
           "\n"
           "Master server for Brindle: channel leases, channel look-ups, the public\n"
           "channel list, the caller's public address and NAT opening for joins.\n"
           "\n"
           "Options (durations take a unit ms, s, m, h or d; plain numbers are seconds):\n"
           "  --bind ADDR            address to listen on (default ::, which also\n"
           "                         serves IPv4; give 0.0.0.0 for IPv4 only)\n"
           "  --port N               TCP and UDP port (default 5555)\n"
           "  --tcp-port N           TCP port (default 5555)\n"
           "  --udp-port N           UDP port (default 5555); the TCP requests are\n"
           "                         served on this port number as well\n"
           "                         (0: let the system pick; the chosen ports are\n"
           "                         logged in the \"ready on\" line)\n"
           "  --state-file PATH      where leases are kept (default brindle-master.state)\n"
           "  --lease-expiry T       a channel nobody announces or verifies is freed\n"
           "                         after T (default 30d)\n"
           "  --announce-expiry T    a channel not announced for T is no longer listed\n"
           "                         or found (default 30s)\n"
           "  --timeout T            time a connection has to send its request and\n"
           "                         again to take its reply (default 5s)\n"
           "  --max-connections N    open connections at most (default 512)\n"
           "  --max-per-source N     open connections per address at most (default 16)\n"
           "  --max-channels N       leased channels at most (default 10000)\n"
           "  --help                 show this text\n"
           "\n"
           "SIGTERM or SIGINT saves the leases and stops the server.\n"
           "Exit status: 0 after a clean stop, 1 when the server cannot start or\n"
           "fails, 2 for a bad command line.\n";
}

}  // namespace brindle::server

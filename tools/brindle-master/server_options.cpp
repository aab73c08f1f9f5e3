/*
 * Registers each server option with the command-line helper as a store that parses its text into
 * ServerOptions or returns the reason for refusing it. It then runs the parse and turns the
 * outcome into Run, Help or an error. Ports range from 0 to 65535, counts from 1 to
 * kMaxConfigurableCount, and durations from above zero up to the ten-year cap. Extra arguments are
 * let through the parse only so that the first one can be named in the error afterwards.
 */
#include "server_options.h"

#include "command_line.h"

namespace brindle::server {
namespace {

// Ten years: long enough for any lease, short enough to never overflow a clock.
constexpr std::chrono::milliseconds kMaxDuration{10LL * 366 * 24 * 3600 * 1000};

// Port 0 is accepted, since it is the value that lets the system pick.
std::optional<uint16_t> parsePort(std::string_view text) {
    const std::optional<uint64_t> value = cli::parseWholeNumber(text, 0, UINT16_MAX);
    if (!value)
        return std::nullopt;
    return static_cast<uint16_t>(*value);
}

std::optional<size_t> parseCount(std::string_view text) {
    // Counts start at 1. kCountWhy states the range, so it must change along with
    // kMaxConfigurableCount.
    const std::optional<uint64_t> value = cli::parseWholeNumber(text, 1, kMaxConfigurableCount);
    if (!value)
        return std::nullopt;
    return static_cast<size_t>(*value);
}

// Stores what parse makes of the value, or refuses it saying why.
template <typename T, typename Parse>
cli::ValueStore storeWith(T &field, Parse parse, const char *why) {
    // The lambda holds a reference to field, so field must outlive the parse; here every field
    // lives in parsed.options for the whole of parseServerOptions. A refused value leaves field
    // unchanged and returns why as the error text.
    return [&field, parse, why](const std::string &text) -> std::optional<std::string> {
        const auto value = parse(text);
        if (!value)
            return std::string(why);
        field = *value;
        return std::nullopt;
    };
}

constexpr const char *kPortWhy = "a port is a number from 0 to 65535";
constexpr const char *kDurationWhy = "a whole number above zero with a unit ms, s, m, h or d";
constexpr const char *kCountWhy = "a whole number from 1 to 1000000";

// Refuses an empty value, so --bind "" or --state-file "" is a command-line error rather than an
// empty address or path.
std::optional<std::string> parseNonEmpty(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

void addOptions(CLI::App &app, ServerOptions &options) {
    cli::addValueOption(app, "--bind", [&options](const std::string &text) {
        options.bindAddressGiven = true;
        return storeWith(options.bindAddress, parseNonEmpty, "it must not be empty")(text);
    });
    cli::addValueOption(app, "--port",
                        [&options](const std::string &text) -> std::optional<std::string> {
                            const std::optional<uint16_t> port = parsePort(text);
                            if (!port)
                                return std::string(kPortWhy);
                            // Sets both ports at once. With --port 0, openServerSockets also opens
                            // a TCP listener on a port of its own, because a tcpPort of 0 always
                            // gets one.
                            options.tcpPort = options.udpPort = *port;
                            return std::nullopt;
                        });
    cli::addValueOption(app, "--tcp-port", storeWith(options.tcpPort, parsePort, kPortWhy));
    cli::addValueOption(app, "--udp-port", storeWith(options.udpPort, parsePort, kPortWhy));
    cli::addValueOption(app, "--state-file",
                        storeWith(options.stateFile, parseNonEmpty, "it must not be empty"));
    cli::addValueOption(app, "--lease-expiry",
                        storeWith(options.leaseExpiry, parseDuration, kDurationWhy));
    cli::addValueOption(app, "--unconfirmed-expiry",
                        storeWith(options.unconfirmedExpiry, parseDuration, kDurationWhy));
    cli::addValueOption(app, "--announce-expiry",
                        storeWith(options.announceExpiry, parseDuration, kDurationWhy));
    cli::addValueOption(app, "--timeout",
                        storeWith(options.connectionTimeout, parseDuration, kDurationWhy));
    cli::addValueOption(app, "--max-connections",
                        storeWith(options.maxConnections, parseCount, kCountWhy));
    cli::addValueOption(app, "--max-per-source",
                        storeWith(options.maxConnectionsPerSource, parseCount, kCountWhy));
    cli::addValueOption(app, "--max-channels",
                        storeWith(options.maxChannels, parseCount, kCountWhy));
    cli::addValueOption(app, "--max-leases-per-source",
                        storeWith(options.maxLeasesPerSource, parseCount, kCountWhy));
}

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    struct Unit {
        std::string_view suffix;
        int64_t milliseconds;
    };
    // "ms" before "m" and "s", so the longest suffix wins.
    constexpr Unit kUnits[] = {
        {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}, {"d", 86400000}};
    // Without a unit the number is read as seconds.
    int64_t scale = 1000;
    for (const Unit &unit : kUnits) {
        // The suffix must leave at least one character before it, so a bare "s" or "ms" is not
        // stripped and goes whole to the number parser. Example: "90m" fails "ms" and "s", matches
        // "m", and leaves "90" with a scale of 60000.
        if (text.size() > unit.suffix.size() &&
            text.substr(text.size() - unit.suffix.size()) == unit.suffix) {
            scale = unit.milliseconds;
            text.remove_suffix(unit.suffix.size());
            break;
        }
    }
    // The top of the range is the cap divided by the unit, so number times scale never passes
    // kMaxDuration. In days the cap is 316224000000 / 86400000 = 3660. The lower bound of 1 keeps
    // every duration above zero.
    const std::optional<uint64_t> number =
        cli::parseWholeNumber(text, 1, static_cast<uint64_t>(kMaxDuration.count() / scale));
    if (!number)
        return std::nullopt;
    // The bound checked above keeps this product within int64_t. For "90m" the result is 90 ×
    // 60000 = 5400000 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(*number) * scale);
}

ParsedOptions parseServerOptions(int argc, const char *const *argv) {
    ParsedOptions parsed;
    CLI::App app("brindle-master");
    // With extras allowed, stray arguments are not a parse failure of their own; they are
    // collected and reported below through describeExtra.
    app.allow_extras();
    addOptions(app, parsed.options);
    const cli::ParseOutcome outcome =
        cli::parseArguments(app, std::vector<std::string>(argv + 1, argv + argc));
    // A help request returns before the extras check, so "--help stray" still shows help.
    if (outcome.status == cli::ParseStatus::Help) {
        parsed.status = OptionsStatus::Help;
        return parsed;
    }
    if (outcome.status == cli::ParseStatus::Invalid) {
        parsed.error = outcome.error;
        return parsed;
    }
    const std::vector<std::string> extras = cli::extraArguments(app);
    // Only the first extra argument is named in the error.
    if (!extras.empty()) {
        parsed.error = cli::describeExtra(extras.front());
        return parsed;
    }
    // Only this line sets Run. Each early return keeps the default Invalid status, apart from the
    // Help case.
    parsed.status = OptionsStatus::Run;
    return parsed;
}

// The defaults written here are plain text and must be kept in step with the constants in
// server_options.h.
std::string usageText() {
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
           "  --state-file PATH      the lease database, SQLite (default\n"
           "                         brindle-master.state); a text state file of an\n"
           "                         older version there is imported once\n"
           "  --lease-expiry T       a channel nobody announces or verifies is freed\n"
           "                         after T (default 30d)\n"
           "  --unconfirmed-expiry T a lease no host has announced yet lapses after T\n"
           "                         (default 1h)\n"
           "  --announce-expiry T    a channel not announced for T is no longer listed\n"
           "                         or found (default 30s)\n"
           "  --timeout T            time a connection has to send its request and\n"
           "                         again to take its reply (default 5s)\n"
           "  --max-connections N    open connections at most (default 512)\n"
           "  --max-per-source N     open connections per address at most (default 16)\n"
           "  --max-channels N       leased channels at most (default 100000)\n"
           "  --max-leases-per-source N\n"
           "                         leases held by one address (IPv6: one /56) at most\n"
           "                         (default 16)\n"
           "  --help                 show this text\n"
           "\n"
           "SIGTERM or SIGINT stops the server; every lease is on disk already.\n"
           "Exit status: 0 after a clean stop, 1 when the server cannot start or\n"
           "fails, 2 for a bad command line.\n";
}

}  // namespace brindle::server

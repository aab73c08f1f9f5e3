/*
 * Builds the relay's command line on CLI11, with one subcommand per command. Each subcommand gets
 * groups of options whose callbacks validate a value and store it in one shared RelayOptions.
 * parseRelayOptions runs the parse, turns stray words and options into specific error texts, maps
 * the chosen subcommand to a Command and requires a TARGET for connect. parseSeconds is the shared
 * parser for fractional seconds, and relayUsage holds the help text.
 */
#include "relay_options.h"

#include <algorithm>

#include "command_line.h"
#include "interface_choice.h"
#include "tunnel/endpoint_spec.h"
#include "tunnel/injection_rule.h"

namespace brindle::relay {

namespace {

using cli::addSwitch;
using cli::addValueOption;

// Accepts 1 to 65535, so 0 and 65536 are refused; a refused value leaves the field as it was.
std::optional<std::string> storePort(std::optional<uint16_t> &field, const std::string &value) {
    const std::optional<uint64_t> port = cli::parseWholeNumber(value, 1, 65535);
    if (!port)
        return "a port is a number from 1 to 65535";
    field = static_cast<uint16_t>(*port);
    return std::nullopt;
}

// The contract of these callbacks: nullopt accepts, a text is the reason for refusal; an empty
// value is refused and the field left as it was.
std::optional<std::string> storeNonEmpty(std::optional<std::string> &field,
                                         const std::string &value) {
    if (value.empty())
        return "it must not be empty";
    field = value;
    return std::nullopt;
}

// A device name, "auto", "none" or an emulator endpoint ("udp:..."); a
// second one must make a device and an endpoint together.
std::optional<std::string> storeInterface(RelayOptions &o, const std::string &value) {
    if (value.empty())
        return "it must not be empty";
    // Text shaped like an endpoint must also parse completely, so a malformed udp: value is
    // refused here rather than taken as a device name.
    const bool endpoint = isEndpointText(value.c_str());
    if (endpoint && !parseEndpointSpec(value.c_str()))
        return "an emulator endpoint is udp:PORT, udp:ADDR:PORT or udp:[ADDR]:PORT, "
               "optionally with ,peer=ADDR:PORT";
    // The first value is stored as given, whether a device, auto, none or an endpoint.
    if (!o.interfaceName) {
        o.interfaceName = value;
        return std::nullopt;
    }
    // A third value is refused whatever it is.
    if (o.secondInterface)
        return "at most two interfaces: a device and an emulator endpoint";
    const bool firstEndpoint = isEndpointText(o.interfaceName->c_str());
    // none pairs with nothing, in either position.
    if (value == kInterfaceNone || *o.interfaceName == kInterfaceNone)
        return "none cannot go with another interface";
    // Two non-endpoints, such as eth0 with eth1 or with auto, are refused; eth0 then udp:9000, or
    // the reverse, gets through.
    if (!endpoint && !firstEndpoint)
        return "two interfaces are a device and an emulator endpoint";
    // Two endpoints pass only when their texts differ.
    if (endpoint && firstEndpoint && value == *o.interfaceName)
        return "the same endpoint twice";
    o.secondInterface = value;
    return std::nullopt;
}

// Options every command but interfaces takes.
void addCommonOptions(CLI::App &command, RelayOptions &o) {
    // Every callback captures o by reference, so all subcommands write into the one RelayOptions,
    // which must outlive the parse.
    addValueOption(command, "--settings",
                   [&o](const std::string &v) { return storeNonEmpty(o.settingsFile, v); });
    addValueOption(command, "--nick", [&o](const std::string &v) -> std::optional<std::string> {
        // size() counts bytes, so a nickname in a multibyte encoding reaches the limit in fewer
        // characters.
        if (v.size() > kNicknameMaxLength)
            return "a nickname has at most 16 characters";
        o.nick = v;
        return std::nullopt;
    });
    addValueOption(command, "--master",
                   [&o](const std::string &v) { return storeNonEmpty(o.master, v); });
    addValueOption(command, "--master-tcp",
                   [&o](const std::string &v) { return storePort(o.masterTcp, v); });
    addValueOption(command, "--master-udp",
                   [&o](const std::string &v) { return storePort(o.masterUdp, v); });
    addValueOption(command, "--duration", [&o](const std::string &v) -> std::optional<std::string> {
        // parseSeconds returns nullopt for every refused text, so a failed value also clears the
        // field.
        o.duration = parseSeconds(v);
        if (!o.duration)
            return "seconds above zero, such as 30 or 2.5";
        return std::nullopt;
    });
    addSwitch(command, "--verbose", o.verbose);
}

// Options of the two commands that run a tunnel.
void addTunnelOptions(CLI::App &command, RelayOptions &o) {
    // Kept as text and not checked here, unlike the doctor's --port.
    addValueOption(command, "--port", [&o](const std::string &v) -> std::optional<std::string> {
        o.port = v;
        return std::nullopt;
    });
    addValueOption(command, "--inject-ports",
                   [&o](const std::string &v) -> std::optional<std::string> {
                       // Validated as a list of ports and ranges, but the raw text is what is
                       // stored.
                       if (!parsePortRanges(v))
                           return "ports or ranges such as 3074 or 3074,1000-1010";
                       o.injectPorts = v;
                       return std::nullopt;
                   });
    // Given twice, one run serves a device and an emulator endpoint.
    command
        .add_option_function<std::vector<std::string>>(
            "--interface",
            [&o](const std::vector<std::string> &values) {
                // With TakeAll the callback gets every --interface value in command-line order;
                // the first one storeInterface refuses aborts the parse with a ValidationError
                // that quotes it.
                for (const std::string &value : values) {
                    if (const std::optional<std::string> why = storeInterface(o, value))
                        throw CLI::ValidationError("bad value for --interface '" + value +
                                                   "': " + *why);
                }
            })
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    addValueOption(command, "--password-file",
                   [&o](const std::string &v) { return storeNonEmpty(o.passwordFile, v); });
}

// The doctor checks one port, which must be a port, and watches a while.
void addDoctorOptions(CLI::App &command, RelayOptions &o) {
    addValueOption(command, "--port", [&o](const std::string &v) -> std::optional<std::string> {
        // Checked here because doctorCommand converts the text without checking it again.
        if (!cli::parseWholeNumber(v, 1, 65535))
            return "a port is a number from 1 to 65535";
        o.port = v;
        return std::nullopt;
    });
    addValueOption(command, "--seconds", [&o](const std::string &v) -> std::optional<std::string> {
        o.seconds = parseSeconds(v);
        // Values above kMaxDoctorSeconds that parseSeconds itself accepts get the same message as
        // unparsable ones.
        if (!o.seconds || *o.seconds > kMaxDoctorSeconds)
            return "seconds above zero, at most 600";
        return std::nullopt;
    });
}

void addHostOptions(CLI::App &command, RelayOptions &o) {
    // Stored as given; the address is not checked here.
    addValueOption(command, "--bind", [&o](const std::string &v) -> std::optional<std::string> {
        o.bind = v;
        return std::nullopt;
    });
    addValueOption(command, "--channel", [&o](const std::string &v) -> std::optional<std::string> {
        // Requires '#' and at least one more byte, no space, and at most kChannelMaxLength bytes
        // counting the '#': "#a" passes, "#" and "#a b" fail.
        if (v.size() < 2 || v[0] != '#' || v.size() > kChannelMaxLength ||
            v.find(' ') != std::string::npos)
            return "a channel is # and a name without blanks, 16 characters in all at most";
        o.channel = v;
        return std::nullopt;
    });
    addSwitch(command, "--hidden", o.hidden);
    addValueOption(command, "--max-ping", [&o](const std::string &v) -> std::optional<std::string> {
        // Any value that fits 32 bits is taken, 0 included, which the message gives as no maximum.
        const std::optional<uint64_t> ms = cli::parseWholeNumber(v, 0, UINT32_MAX);
        if (!ms)
            return "milliseconds as a whole number; 0 for no maximum";
        o.maxPing = static_cast<uint32_t>(*ms);
        return std::nullopt;
    });
    addSwitch(command, "--balance-ping", o.balancePing);
    addValueOption(command, "--port-mapping",
                   [&o](const std::string &v) -> std::optional<std::string> {
                       // Only lowercase on and off are taken; On or yes is refused.
                       if (v != "on" && v != "off")
                           return "on or off";
                       o.portMapping = v == "on";
                       return std::nullopt;
                   });
    addValueOption(
        command, "--max-clients", [&o](const std::string &v) -> std::optional<std::string> {
            // Same range, and the same meaning of 0, as --max-ping.
            const std::optional<uint64_t> clients = cli::parseWholeNumber(v, 0, UINT32_MAX);
            if (!clients)
                return "a whole number of clients; 0 for no maximum";
            o.maxClients = static_cast<uint32_t>(*clients);
            return std::nullopt;
        });
}

// Pairs a subcommand name with the Command it selects.
struct CommandName {
    const char *name;
    Command command;
};

const CommandName kCommands[] = {
    {"host", Command::Host},
    {"connect", Command::Connect},
    {"interfaces", Command::Interfaces},
    {"channels", Command::Channels},
    {"public-ip", Command::PublicIp},
    {"doctor", Command::Doctor},
};

// Names an extra argument of a command: an option of another command, an
// unknown option, or an argument the command does not take.
std::string describeCommandExtra(const CLI::App &app, const CLI::App &command,
                                 const std::string &extra) {
    // Only a text of two or more bytes starting with '-' counts as an option, so a lone "-" is
    // reported as an argument; "--port=5" is looked up as "--port".
    if (extra.size() > 1 && extra[0] == '-') {
        const std::string name = extra.substr(0, extra.find('='));
        // An option that some subcommand defines, such as --port given to interfaces, is reported
        // as not applying to this command.
        for (const CLI::App *other : app.get_subcommands({})) {
            if (other->get_option_no_throw(name) != nullptr)
                return name + " does not apply to " + command.get_name();
        }
        return cli::describeExtra(extra);
    }
    // connect already has its one positional, so any further word reads as a second target.
    if (command.get_name() == "connect")
        return "connect takes one TARGET, not " + extra;
    return "unexpected argument " + extra + " for " + command.get_name();
}

}  // namespace

std::optional<std::chrono::milliseconds> parseSeconds(const std::string &text) {
    // Decimal seconds at millisecond precision, as --duration and --seconds take them.
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    // The whole part and, when a point is given, the fraction must be non-empty, so "2." and ".5"
    // are refused.
    if (whole.empty() || (point != std::string::npos && fraction.empty()))
        return std::nullopt;
    // The 365-day bound keeps seconds * 1000 far below uint64_t overflow.
    const std::optional<uint64_t> seconds = cli::parseWholeNumber(whole, 0, 365ULL * 24 * 3600);
    if (!seconds)
        return std::nullopt;
    // Milliseconds are the finest step; further digits must be zeros.
    fraction.resize(std::max<size_t>(fraction.size(), 3), '0');
    // The fraction is padded to three digits first: "2.5" becomes "500"; "2.5000" keeps "5000",
    // which passes with only zeros after the third digit; "2.0001" fails.
    if (fraction.find_first_not_of('0', 3) != std::string::npos)
        return std::nullopt;
    // After padding the fraction is never empty, so the milliseconds always come from its first
    // three digits; for "30" they are "000".
    const std::optional<uint64_t> millis =
        fraction.empty() ? 0 : cli::parseWholeNumber(fraction.substr(0, 3), 0, 999);
    if (!millis)
        return std::nullopt;
    // For example, "2.5" gives 2 * 1000 + 500 = 2500 ms.
    const std::chrono::milliseconds total{*seconds * 1000 + *millis};
    // Zero, as in "0" or "0.000", is refused, as is anything above kMaxDuration.
    if (total.count() <= 0 || total > kMaxDuration)
        return std::nullopt;
    return total;
}

std::optional<RelayOptions> parseRelayOptions(const std::vector<std::string> &args,
                                              std::string &error) {
    // options and target are written by the option callbacks during the parse, so both must stay
    // alive until it ends.
    RelayOptions options;
    std::string target;
    CLI::App app("brindle-relay");
    // Extras are allowed on the app and on every subcommand, so stray words are collected and
    // reported with the messages below instead of CLI11's own.
    app.allow_extras();
    // At most one command; none is not a CLI11 error here, so "no command given" comes from this
    // code.
    app.require_subcommand(0, 1);
    CLI::App *host = app.add_subcommand("host");
    addHostOptions(*host, options);
    addTunnelOptions(*host, options);
    addCommonOptions(*host, options);
    CLI::App *connect = app.add_subcommand("connect");
    // target is a local bound to the positional; it reaches options only for connect, after the
    // count check.
    connect->add_option("target", target);
    addTunnelOptions(*connect, options);
    addSwitch(*connect, "--forget-key", options.forgetKey);
    addSwitch(*connect, "--require-secured", options.requireSecured);
    addCommonOptions(*connect, options);
    app.add_subcommand("interfaces");
    addCommonOptions(*app.add_subcommand("channels"), options);
    addCommonOptions(*app.add_subcommand("public-ip"), options);
    CLI::App *doctor = app.add_subcommand("doctor");
    addDoctorOptions(*doctor, options);
    addCommonOptions(*doctor, options);
    // An empty filter returns every subcommand.
    for (CLI::App *command : app.get_subcommands({}))
        command->allow_extras();

    const cli::ParseOutcome outcome = cli::parseArguments(app, args);
    if (outcome.status == cli::ParseStatus::Help) {
        // Values stored before --help was seen are discarded with a fresh RelayOptions.
        options = RelayOptions();
        options.command = Command::Help;
        return options;
    }
    if (outcome.status == cli::ParseStatus::Invalid) {
        error = outcome.error;
        return std::nullopt;
    }
    // Anything before a command, or a first word that names none.
    const std::vector<std::string> rootExtras = cli::extraArguments(app);
    if (!rootExtras.empty()) {
        // Only the first such word is named.
        error = "unknown command " + rootExtras.front();
        return std::nullopt;
    }
    // Without a filter only the subcommands actually used are returned; require_subcommand allows
    // one at most.
    const std::vector<CLI::App *> chosen = app.get_subcommands();
    if (chosen.empty()) {
        error = "no command given";
        return std::nullopt;
    }
    const CLI::App &command = *chosen.front();
    // Every entry is compared; the names are distinct, so at most one matches.
    for (const CommandName &each : kCommands) {
        if (command.get_name() == each.name)
            options.command = each.command;
    }
    const std::vector<std::string> extras = cli::extraArguments(command);
    if (!extras.empty()) {
        // Options first: a stray option says more than a stray argument.
        const auto option = std::find_if(extras.begin(), extras.end(), [](const std::string &e) {
            return e.size() > 1 && e[0] == '-';
        });
        error =
            describeCommandExtra(app, command, option != extras.end() ? *option : extras.front());
        return std::nullopt;
    }
    if (options.command == Command::Connect) {
        // count tells a missing TARGET from one given; the value itself is not checked here.
        if (connect->count("target") == 0) {
            error = "connect needs a TARGET";
            return std::nullopt;
        }
        options.target = target;
    }
    return options;
}

// Text printed for --help; the option names, ranges and defaults in it are written by hand and
// must be kept in step with the callbacks above.
std::string relayUsage() {
    return "Usage:\n"
           "  brindle-relay host    [--bind ADDR] [--port N] [--interface NAME|auto|none]\n"
           "                        [--channel #NAME] [--hidden] [--max-ping MS]\n"
           "                        [--balance-ping] [--max-clients N]\n"
           "                        [--port-mapping on|off]\n"
           "                        [--password-file FILE] [--inject-ports LIST] [COMMON]\n"
           "  brindle-relay connect TARGET [--port N] [--interface NAME|auto|none]\n"
           "                        [--password-file FILE] [--inject-ports LIST]\n"
           "                        [--forget-key] [--require-secured] [COMMON]\n"
           "                        TARGET: IPv4 or IPv6 literal, host name, #channel or\n"
           "                        $channel\n"
           "  brindle-relay interfaces   capture devices, NAME<TAB>DESCRIPTION one per line\n"
           "  brindle-relay channels [COMMON]   public channels: NAME<TAB>CLIENTS<TAB>PING\n"
           "  brindle-relay public-ip [COMMON]  the public address the master server reports\n"
           "  brindle-relay doctor [--port N] [--seconds S] [COMMON]\n"
           "                        checks the setup: capture permission, consoles on each\n"
           "                        Ethernet device (watched S seconds, default 10), the\n"
           "                        master server, and whether UDP port N (default 5000) is\n"
           "                        reachable from the Internet, and whether the home\n"
           "                        router forwards it on request (a test mapping by\n"
           "                        NAT-PMP or UPnP IGD, removed again); one line per check:\n"
           "                        ok|warn|fail<TAB>CHECK<TAB>FOUND[; WHAT TO DO]\n"
           "\n"
           "Headless Brindle: hosts or joins a system-link tunnel like the window's Host\n"
           "and Connect buttons, printing each status on standard output.\n"
           "\n"
           "  --bind ADDR            local address to host on (default: every address)\n"
           "  --port N               host: port to listen on; connect: the host's port;\n"
           "                         doctor: the port to check (default 5000)\n"
           "  --seconds S            doctor: how long to watch for consoles (default 10)\n"
           "  --interface NAME       capture device; auto opens every Ethernet device and\n"
           "                         keeps the one with system-link traffic; none runs\n"
           "                         without capture (default: the last device that saw\n"
           "                         traffic when it is present, else auto); an emulator\n"
           "                         endpoint udp:PORT, udp:ADDR:PORT or udp:[ADDR]:PORT,\n"
           "                         with ,peer=ADDR:PORT for a fixed emulator, needs no\n"
           "                         privilege; give a device and an endpoint to serve both\n"
           "  --channel #NAME        own and announce this channel (default: the stored one)\n"
           "  --hidden               keep the channel out of the public list\n"
           "  --max-ping MS          kick clients above this ping; 0 for no maximum\n"
           "  --balance-ping         hold traffic back so every client sees the same ping\n"
           "  --password-file FILE   host: secure the session with the password on the\n"
           "                         file's first line; connect: answer a secured host\n"
           "                         with it and refuse an open one\n"
           "  --max-clients N        take at most N clients at once; 0 for no maximum\n"
           "  --port-mapping on|off  ask the home router (NAT-PMP, UPnP IGD) to forward the\n"
           "                         UDP port while hosting, printing a \"Port mapping:\"\n"
           "                         line (default: the port_mapping setting, on)\n"
           "  --forget-key           connect: forget the key remembered for TARGET first,\n"
           "                         so a host that is open now on purpose can be joined\n"
           "  --require-secured      connect: refuse a host that is not secured\n"
           "  --inject-ports LIST    UDP ports frames from peers may use on this LAN, ports\n"
           "                         or ranges such as 3074,1000-1010 (default: the stored\n"
           "                         inject_ports, else 3074, the system-link port)\n"
           "\n"
           "COMMON:\n"
           "  --settings FILE        settings file (default: settings.ini in the working\n"
           "                         directory)\n"
           "  --nick NAME            nickname sent to the peers (at most 16 characters)\n"
           "  --master HOST          master server\n"
           "  --master-tcp PORT      master server TCP port\n"
           "  --master-udp PORT      master server UDP port\n"
           "  --duration SECONDS     stop as if Stop were pressed after that many seconds\n"
           "  --verbose              print the peer and console rows once a second, and\n"
           "                         what was dropped, by reason\n"
           "  --help                 show this text\n"
           "\n"
           "The options apply to this run only; the settings file is written only where\n"
           "the window would write it (a renewed channel code, the last used device).\n"
           "SIGINT and SIGTERM stop the run like the Stop button.\n"
           "Exit status: 0 when the run ended with \"Disconnected.\" or \"Cancelled!\", 1 when\n"
           "it could not start, timed out or failed, 2 for a bad command line; doctor:\n"
           "0 when no check failed, 1 otherwise.\n";
}

}  // namespace brindle::relay

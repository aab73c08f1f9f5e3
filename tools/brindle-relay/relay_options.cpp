#include "relay_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brindle::relay {

namespace {

// Which commands take an option.
enum CommandBit : unsigned {
    kHostBit = 1,
    kConnectBit = 2,
    kChannelsBit = 4,
    kPublicIpBit = 8,
    kDoctorBit = 16,
    kTunnelBits = kHostBit | kConnectBit,
    kCommonBits = kHostBit | kConnectBit | kChannelsBit | kPublicIpBit | kDoctorBit,
};

// Stores a value; false with why set when the value is not acceptable.
using Setter = bool (*)(RelayOptions &options, const std::string &value, std::string &why);

struct OptionSpec {
    const char *name;
    bool takesValue;
    unsigned commands;
    Setter set;
};

std::optional<uint64_t> parseNumber(const std::string &text, uint64_t minimum, uint64_t maximum) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

bool setPortNumber(std::optional<uint16_t> &field, const std::string &value, std::string &why) {
    const std::optional<uint64_t> port = parseNumber(value, 1, 65535);
    if (!port) {
        why = "a port is a number from 1 to 65535";
        return false;
    }
    field = static_cast<uint16_t>(*port);
    return true;
}

bool setNonEmpty(std::optional<std::string> &field, const std::string &value, std::string &why) {
    if (value.empty()) {
        why = "it must not be empty";
        return false;
    }
    field = value;
    return true;
}

const OptionSpec kOptions[] = {
    {"--bind", true, kHostBit,
     [](RelayOptions &o, const std::string &v, std::string &) {
         o.bind = v;
         return true;
     }},
    {"--port", true, kTunnelBits | kDoctorBit,
     [](RelayOptions &o, const std::string &v, std::string &) {
         o.port = v;
         return true;
     }},
    {"--interface", true, kTunnelBits,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         return setNonEmpty(o.interfaceName, v, why);
     }},
    {"--channel", true, kHostBit,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         if (v.size() < 2 || v[0] != '#' || v.size() > kMaxChannelLength ||
             v.find(' ') != std::string::npos) {
             why = "a channel is # and a name without blanks, 16 characters in all at most";
             return false;
         }
         o.channel = v;
         return true;
     }},
    {"--hidden", false, kHostBit,
     [](RelayOptions &o, const std::string &, std::string &) {
         o.hidden = true;
         return true;
     }},
    {"--max-ping", true, kHostBit,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         const std::optional<uint64_t> ms = parseNumber(v, 0, UINT32_MAX);
         if (!ms) {
             why = "milliseconds as a whole number; 0 for no maximum";
             return false;
         }
         o.maxPing = static_cast<uint32_t>(*ms);
         return true;
     }},
    {"--balance-ping", false, kHostBit,
     [](RelayOptions &o, const std::string &, std::string &) {
         o.balancePing = true;
         return true;
     }},
    {"--settings", true, kCommonBits,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         return setNonEmpty(o.settingsFile, v, why);
     }},
    {"--nick", true, kCommonBits,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         if (v.size() > kMaxNickLength) {
             why = "a nickname has at most 16 characters";
             return false;
         }
         o.nick = v;
         return true;
     }},
    {"--master", true, kCommonBits,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         return setNonEmpty(o.master, v, why);
     }},
    {"--master-tcp", true, kCommonBits,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         return setPortNumber(o.masterTcp, v, why);
     }},
    {"--master-udp", true, kCommonBits,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         return setPortNumber(o.masterUdp, v, why);
     }},
    {"--duration", true, kCommonBits,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         o.duration = parseSeconds(v);
         if (!o.duration)
             why = "seconds above zero, such as 30 or 2.5";
         return o.duration.has_value();
     }},
    {"--seconds", true, kDoctorBit,
     [](RelayOptions &o, const std::string &v, std::string &why) {
         o.seconds = parseSeconds(v);
         if (!o.seconds || *o.seconds > kMaxDoctorSeconds) {
             why = "seconds above zero, at most 600";
             return false;
         }
         return true;
     }},
    {"--verbose", false, kCommonBits,
     [](RelayOptions &o, const std::string &, std::string &) {
         o.verbose = true;
         return true;
     }},
};

struct CommandName {
    const char *name;
    Command command;
    unsigned bit;
};

const CommandName kCommands[] = {
    {"host", Command::Host, kHostBit},
    {"connect", Command::Connect, kConnectBit},
    {"interfaces", Command::Interfaces, 0},
    {"channels", Command::Channels, kChannelsBit},
    {"public-ip", Command::PublicIp, kPublicIpBit},
    {"doctor", Command::Doctor, kDoctorBit},
};

bool isHelp(const std::string &arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

std::optional<std::chrono::milliseconds> parseSeconds(const std::string &text) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    if (whole.empty() || (point != std::string::npos && fraction.empty()))
        return std::nullopt;
    const std::optional<uint64_t> seconds = parseNumber(whole, 0, 365ULL * 24 * 3600);
    if (!seconds)
        return std::nullopt;
    // Milliseconds are the finest step; further digits must be zeros.
    fraction.resize(std::max<size_t>(fraction.size(), 3), '0');
    if (fraction.find_first_not_of('0', 3) != std::string::npos)
        return std::nullopt;
    const std::optional<uint64_t> millis =
        fraction.empty() ? 0 : parseNumber(fraction.substr(0, 3), 0, 999);
    if (!millis)
        return std::nullopt;
    const std::chrono::milliseconds total{*seconds * 1000 + *millis};
    if (total.count() <= 0 || total > kMaxDuration)
        return std::nullopt;
    return total;
}

std::optional<RelayOptions> parseRelayOptions(const std::vector<std::string> &args,
                                              std::string &error) {
    RelayOptions options;
    if (args.empty()) {
        error = "no command given";
        return std::nullopt;
    }
    if (isHelp(args[0])) {
        options.command = Command::Help;
        return options;
    }
    const CommandName *command = nullptr;
    for (const CommandName &each : kCommands) {
        if (args[0] == each.name)
            command = &each;
    }
    if (command == nullptr) {
        error = "unknown command " + args[0];
        return std::nullopt;
    }
    options.command = command->command;

    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (isHelp(arg)) {
            options.command = Command::Help;
            return options;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionSpec *spec = nullptr;
        for (const OptionSpec &each : kOptions) {
            if (name == each.name)
                spec = &each;
        }
        if (spec == nullptr) {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if ((spec->commands & command->bit) == 0) {
            error = name + " does not apply to " + command->name;
            return std::nullopt;
        }
        std::string value;
        if (!spec->takesValue) {
            if (equals != std::string::npos) {
                error = name + " takes no value";
                return std::nullopt;
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            error = name + " needs a value";
            return std::nullopt;
        }
        std::string why;
        if (!spec->set(options, value, why)) {
            error = "bad value for " + name + " '" + value + "': " + why;
            return std::nullopt;
        }
    }

    if (options.command == Command::Connect) {
        if (positional.size() != 1) {
            error = positional.empty() ? "connect needs a TARGET"
                                       : "connect takes one TARGET, not " + positional[1];
            return std::nullopt;
        }
        options.target = positional[0];
    } else if (!positional.empty()) {
        error = std::string("unexpected argument ") + positional[0] + " for " + command->name;
        return std::nullopt;
    }
    if (options.command == Command::Doctor && options.port &&
        !parseNumber(*options.port, 1, 65535)) {
        error = "bad value for --port '" + *options.port + "': a port is a number from 1 to 65535";
        return std::nullopt;
    }
    return options;
}

std::string relayUsage() {
    return "Usage:\n"
           "  brindle-relay host    [--bind ADDR] [--port N] [--interface NAME|auto|none]\n"
           "                        [--channel #NAME] [--hidden] [--max-ping MS]\n"
           "                        [--balance-ping] [COMMON]\n"
           "  brindle-relay connect TARGET [--port N] [--interface NAME|auto|none] [COMMON]\n"
           "                        TARGET: IPv4 or IPv6 literal, host name, #channel or\n"
           "                        $channel\n"
           "  brindle-relay interfaces   capture devices, NAME<TAB>DESCRIPTION one per line\n"
           "  brindle-relay channels [COMMON]   public channels: NAME<TAB>CLIENTS<TAB>PING\n"
           "  brindle-relay public-ip [COMMON]  the public address the master server reports\n"
           "  brindle-relay doctor [--port N] [--seconds S] [COMMON]\n"
           "                        checks the setup: capture permission, consoles on each\n"
           "                        Ethernet device (watched S seconds, default 10), the\n"
           "                        master server, and whether UDP port N (default 5000) is\n"
           "                        reachable from the Internet; one line per check:\n"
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
           "                         traffic when it is present, else auto)\n"
           "  --channel #NAME        own and announce this channel (default: the stored one)\n"
           "  --hidden               keep the channel out of the public list\n"
           "  --max-ping MS          kick clients above this ping; 0 for no maximum\n"
           "  --balance-ping         hold traffic back so every client sees the same ping\n"
           "\n"
           "COMMON:\n"
           "  --settings FILE        settings file (default: settings.ini in the working\n"
           "                         directory)\n"
           "  --nick NAME            nickname sent to the peers (at most 16 characters)\n"
           "  --master HOST          master server\n"
           "  --master-tcp PORT      master server TCP port\n"
           "  --master-udp PORT      master server UDP port\n"
           "  --duration SECONDS     stop as if Stop were pressed after that many seconds\n"
           "  --verbose              print the peer and console rows once a second\n"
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

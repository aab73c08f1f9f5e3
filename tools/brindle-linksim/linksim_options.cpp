#include "linksim_options.h"

#include <cerrno>
#include <cstdlib>

namespace brindle::linksim {

namespace {

// A whole decimal number within [minimum, maximum], nothing else.
std::optional<uint64_t> parseNumber(const std::string &text, uint64_t minimum, uint64_t maximum) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < minimum || value > maximum) {
        return std::nullopt;
    }
    return value;
}

bool validName(const std::string &name) { return !name.empty() && name.size() < 256; }

}  // namespace

std::optional<LinksimOptions> parseLinksimOptions(const std::vector<std::string> &args,
                                                  std::string &error) {
    LinksimOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &option = args[i];
        if (option == "--help" || option == "-h") {
            options.help = true;
            return options;
        }
        if (i + 1 >= args.size()) {
            error = option.rfind("--", 0) == 0 ? option + " needs a value"
                                               : "unexpected argument " + option;
            return std::nullopt;
        }
        const std::string &value = args[++i];
        bool valid = true;
        if (option == "--send") {
            options.sendInterface = value;
            valid = validName(value);
        } else if (option == "--send-netns") {
            options.sendNamespace = value;
            valid = validName(value);
        } else if (option == "--receive") {
            options.receiveInterface = value;
            valid = validName(value);
        } else if (option == "--receive-netns") {
            options.receiveNamespace = value;
            valid = validName(value);
        } else if (option == "--source-mac") {
            const auto mac = parseHardwareAddress(value.c_str());
            valid = mac.has_value();
            if (valid) {
                options.sourceMac = *mac;
            }
        } else if (option == "--count") {
            const auto number = parseNumber(value, 1, 100000000);
            valid = number.has_value();
            options.count = static_cast<uint32_t>(number.value_or(0));
        } else if (option == "--rate") {
            const auto number = parseNumber(value, 0, 10000000);
            valid = number.has_value();
            options.ratePerSecond = static_cast<uint32_t>(number.value_or(0));
        } else if (option == "--size") {
            const auto number = parseNumber(value, kMinFrameSize, kMaxFrameSize);
            valid = number.has_value();
            options.frameSize = static_cast<size_t>(number.value_or(0));
        } else if (option == "--run-id") {
            const auto number = parseNumber(value, 0, UINT32_MAX);
            valid = number.has_value();
            options.runId = static_cast<uint32_t>(number.value_or(0));
        } else if (option == "--linger-ms") {
            const auto number = parseNumber(value, 0, 600000);
            valid = number.has_value();
            options.linger = std::chrono::milliseconds(number.value_or(0));
        } else if (option == "--timeout-ms") {
            const auto number = parseNumber(value, 1, 3600000);
            valid = number.has_value();
            options.firstFrameTimeout = std::chrono::milliseconds(number.value_or(0));
        } else {
            error = "unknown option " + option;
            return std::nullopt;
        }
        if (!valid) {
            error = "bad value for " + option + ": " + value;
            return std::nullopt;
        }
    }
    if (options.sendInterface.empty() && options.receiveInterface.empty()) {
        error = "give --send, --receive or both";
        return std::nullopt;
    }
    return options;
}

std::string linksimUsage() {
    return "Usage: brindle-linksim [--send IFACE] [--receive IFACE] [options]\n"
           "\n"
           "Plays a system-link console: sends numbered, time-stamped system-link frames\n"
           "(IPv4 from 0.0.0.1, UDP port 3074) on one interface and receives them on\n"
           "another, then reports how many arrived, were lost or came twice, and the\n"
           "one-way latency. Give both to measure a path between two interfaces of this\n"
           "machine, or run a sender and a receiver on two machines with synchronised\n"
           "clocks. Needs the right to capture (root or CAP_NET_RAW).\n"
           "\n"
           "  --send IFACE           interface to send the frames on\n"
           "  --send-netns NAME      network namespace of the send interface\n"
           "  --receive IFACE        interface to receive the frames on\n"
           "  --receive-netns NAME   network namespace of the receive interface\n"
           "  --source-mac MAC       source hardware address (default 00:50:F2:00:00:01)\n"
           "  --count N              frames to send (default 1000)\n"
           "  --rate N               frames per second, 0 for as fast as possible (default 1000)\n"
           "  --size BYTES           frame size, 66 to 65535 (default 300)\n"
           "  --run-id N             tells this run's frames from any other run's\n"
           "  --linger-ms MS         keep receiving this long after the last frame (default 1000)\n"
           "  --timeout-ms MS        receive only: wait this long for the first frame (default 10000)\n"
           "  --help                 show this text\n"
           "\n"
           "The last line of the report reads\n"
           "  RESULT sent=N received=N lost=N duplicated=N send_errors=N p50_us=X p90_us=X\n"
           "         p99_us=X p999_us=X max_us=X\n"
           "(one line) for scripts; a value that was not measured reads -.\n";
}

}  // namespace brindle::linksim

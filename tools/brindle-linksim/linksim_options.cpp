/*
 * Turns the arguments after the program name into a LinksimOptions and supplies the usage text.
 * addOptions gives each option a checking callback that writes into the options object as soon as
 * its value passes, so CLI::App fills the struct while it parses. parseLinksimOptions then deals
 * with help, parse errors, leftover arguments and the need for at least one interface, and lastly
 * runs the runner's interface checks. Any failure leaves an empty result with the reason in
 * `error`.
 */
#include "linksim_options.h"

#include "command_line.h"
#include "link_runner.h"

namespace brindle::linksim {

namespace {

// The callback holds a reference to `field`, so the options object must outlive the parse; a
// rejected value leaves the field unchanged and returns the text shown to the user.
cli::ValueStore storeName(std::string &field) {
    return [&field](const std::string &value) -> std::optional<std::string> {
        if (value.empty() || value.size() >= 256)
            return "a name of 1 to 255 characters";
        field = value;
        return std::nullopt;
    };
}

// A whole number within [minimum, maximum], stored through `store`.
template <typename Store>
cli::ValueStore storeNumber(uint64_t minimum, uint64_t maximum, Store store) {
    // Bounds and `store` are captured by value, so the callback outlives this call; the error text
    // names the range, e.g. "a whole number from 1 to 100000000".
    return [=](const std::string &value) -> std::optional<std::string> {
        const std::optional<uint64_t> number = cli::parseWholeNumber(value, minimum, maximum);
        if (!number)
            return "a whole number from " + std::to_string(minimum) + " to " +
                   std::to_string(maximum);
        store(*number);
        return std::nullopt;
    };
}

// Each option's range is checked here, so later code can rely on a count of at least 1, a frame
// size of at least kMinFrameSize and a first-frame timeout of at least 1 ms.
void addOptions(CLI::App &app, LinksimOptions &o) {
    cli::addValueOption(app, "--send", storeName(o.sendInterface));
    cli::addValueOption(app, "--send-netns", storeName(o.sendNamespace));
    cli::addValueOption(app, "--receive", storeName(o.receiveInterface));
    cli::addValueOption(app, "--receive-netns", storeName(o.receiveNamespace));
    cli::addValueOption(app, "--source-mac",
                        [&o](const std::string &value) -> std::optional<std::string> {
                            const auto mac = parseHardwareAddress(value.c_str());
                            if (!mac)
                                return "six hexadecimal bytes such as 00:50:F2:00:00:01";
                            o.sourceMac = *mac;
                            return std::nullopt;
                        });
    cli::addValueOption(app, "--destination-mac",
                        [&o](const std::string &value) -> std::optional<std::string> {
                            const auto mac = parseHardwareAddress(value.c_str());
                            // A set low bit in the first byte marks an Ethernet group address, so
                            // multicast and broadcast destinations are refused, e.g.
                            // 01:00:5E:00:00:01.
                            if (!mac || ((*mac)[0] & 1) != 0)
                                return "a unicast hardware address such as 00:50:F2:00:00:02";
                            o.destinationMac = *mac;
                            return std::nullopt;
                        });
    cli::addValueOption(app, "--count", storeNumber(1, 100000000, [&o](uint64_t n) {
                            o.count = static_cast<uint32_t>(n);
                        }));
    // Zero is allowed and means no pacing.
    cli::addValueOption(app, "--rate", storeNumber(0, 10000000, [&o](uint64_t n) {
                            o.ratePerSecond = static_cast<uint32_t>(n);
                        }));
    // The upper bound is the frame format's, not the emulator's; checkInterfaces applies the
    // 1518-byte limit for "udp:" interfaces.
    cli::addValueOption(app, "--size", storeNumber(kMinFrameSize, kMaxFrameSize, [&o](uint64_t n) {
                            o.frameSize = static_cast<size_t>(n);
                        }));
    // Any 32-bit value, including 0, is accepted; giving it sets runId, which otherwise stays
    // empty.
    cli::addValueOption(app, "--run-id", storeNumber(0, UINT32_MAX, [&o](uint64_t n) {
                            o.runId = static_cast<uint32_t>(n);
                        }));
    cli::addValueOption(app, "--linger-ms", storeNumber(0, 600000, [&o](uint64_t n) {
                            o.linger = std::chrono::milliseconds(n);
                        }));
    cli::addValueOption(app, "--timeout-ms", storeNumber(1, 3600000, [&o](uint64_t n) {
                            o.firstFrameTimeout = std::chrono::milliseconds(n);
                        }));
}

}  // namespace

std::optional<LinksimOptions> parseLinksimOptions(const std::vector<std::string> &args,
                                                  std::string &error) {
    LinksimOptions options;
    CLI::App app("brindle-linksim");
    // Extra arguments do not fail the parse itself, so the first one can be reported below through
    // describeExtra.
    app.allow_extras();
    addOptions(app, options);
    const cli::ParseOutcome outcome = cli::parseArguments(app, args);
    if (outcome.status == cli::ParseStatus::Help) {
        // Help discards every other value parsed and only sets the flag, so the caller prints the
        // usage and does no checks.
        options = LinksimOptions();
        options.help = true;
        return options;
    }
    if (outcome.status == cli::ParseStatus::Invalid) {
        error = outcome.error;
        return std::nullopt;
    }
    const std::vector<std::string> extras = cli::extraArguments(app);
    if (!extras.empty()) {
        error = cli::describeExtra(extras.front());
        return std::nullopt;
    }
    // Both interface names default to empty, so this catches a command line with neither --send
    // nor --receive.
    if (options.sendInterface.empty() && options.receiveInterface.empty()) {
        error = "give --send, --receive or both";
        return std::nullopt;
    }
    // checkInterfaces writes its own reason into `error`.
    if (!checkInterfaces(options, error))
        return std::nullopt;
    return options;
}

// The numbers in this text (the frame-size range, the 1518-byte limit, the defaults) are written
// out by hand and do not follow the constants or defaults in code.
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
           "An interface may also be an emulator's UDP tunnel: udp:PORT (127.0.0.1),\n"
           "udp:ADDR:PORT or udp:[ADDR]:PORT is the emulator's own bind address, and\n"
           ",peer=ADDR:PORT Brindle's endpoint, its remote address. No privilege is needed;\n"
           "frames are at most 1518 bytes; the same text for --send and --receive is one\n"
           "emulator that sends and receives (it needs its peer). A receive-only emulator\n"
           "sends a small frame every second so that Brindle learns where it is.\n"
           "\n"
           "  --send IFACE           interface to send the frames on\n"
           "  --send-netns NAME      network namespace of the send interface\n"
           "  --receive IFACE        interface to receive the frames on\n"
           "  --receive-netns NAME   network namespace of the receive interface\n"
           "  --source-mac MAC       source hardware address (default 00:50:F2:00:00:01)\n"
           "  --destination-mac MAC  send to this console only (default: broadcast)\n"
           "  --count N              frames to send (default 1000)\n"
           "  --rate N               frames per second, 0 for as fast as possible (default 1000)\n"
           "  --size BYTES           frame size, 66 to 65535 (default 300)\n"
           "  --run-id N             tells this run's frames from any other run's\n"
           "  --linger-ms MS         keep receiving this long after the last frame (default 1000)\n"
           "  --timeout-ms MS        receive only: wait this long for the first frame (default "
           "10000)\n"
           "  --help                 show this text\n"
           "\n"
           "The last line of the report reads\n"
           "  RESULT sent=N received=N lost=N duplicated=N send_errors=N p50_us=X p90_us=X\n"
           "         p99_us=X p999_us=X max_us=X\n"
           "(one line) for scripts; a value that was not measured reads -.\n";
}

}  // namespace brindle::linksim

// brindle-linksim: a console simulator for checking a system-link path.

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "link_runner.h"
#include "link_stats.h"
#include "linksim_options.h"
#include "tunnel/capture_interface.h"

using namespace brindle::linksim;
using brindle::CaptureInterface;

namespace {

// Reports "-" rather than 0 when nothing arrived, which is also the case for the empty LinkStats
// used when not receiving.
std::string microseconds(const LinkStats &stats, double percentile) {
    if (stats.received() == 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  static_cast<double>(stats.latencyPercentileNs(percentile)) / 1000.0);
    return text;
}

// Distinguishes a value not measured (printed "-") from a measured zero.
std::string countOrDash(bool known, uint64_t value) {
    return known ? std::to_string(value) : "-";
}

void printReport(const SendReport *sent, const ReceiveReport *received) {
    if (sent != nullptr) {
        std::printf("sent         %llu\n", static_cast<unsigned long long>(sent->sent));
        std::printf("send errors  %llu\n", static_cast<unsigned long long>(sent->sendErrors));
    }
    if (received != nullptr) {
        const LinkStats &stats = received->stats;
        std::printf("received     %llu of %u\n", static_cast<unsigned long long>(stats.received()),
                    stats.expected());
        std::printf("lost         %llu\n", static_cast<unsigned long long>(stats.lost()));
        std::printf("duplicated   %llu\n", static_cast<unsigned long long>(stats.duplicated()));
        std::printf("other frames %llu\n", static_cast<unsigned long long>(received->otherFrames));
        std::printf("latency us   p50 %s  p90 %s  p99 %s  p99.9 %s  max %s\n",
                    microseconds(stats, 50).c_str(), microseconds(stats, 90).c_str(),
                    microseconds(stats, 99).c_str(), microseconds(stats, 99.9).c_str(),
                    microseconds(stats, 100).c_str());
    }
    // Without a receive side, a default LinkStats with nothing received makes every receive field
    // and latency print "-".
    const LinkStats empty;
    const LinkStats &stats = received != nullptr ? received->stats : empty;
    std::printf(
        "RESULT sent=%s received=%s lost=%s duplicated=%s send_errors=%s p50_us=%s "
        "p90_us=%s p99_us=%s p999_us=%s max_us=%s\n",
        countOrDash(sent != nullptr, sent ? sent->sent : 0).c_str(),
        countOrDash(received != nullptr, stats.received()).c_str(),
        countOrDash(received != nullptr, stats.lost()).c_str(),
        countOrDash(received != nullptr, stats.duplicated()).c_str(),
        countOrDash(sent != nullptr, sent ? sent->sendErrors : 0).c_str(),
        microseconds(stats, 50).c_str(), microseconds(stats, 90).c_str(),
        microseconds(stats, 99).c_str(), microseconds(stats, 99.9).c_str(),
        microseconds(stats, 100).c_str());
}

}  // namespace

int main(int argc, char **argv) {
    std::string error;
    const std::optional<LinksimOptions> parsed =
        parseLinksimOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    // Parse errors exit with 2, runtime failures with 1.
    if (!parsed) {
        std::fprintf(stderr, "brindle-linksim: %s\n\n%s", error.c_str(), linksimUsage().c_str());
        return 2;
    }
    LinksimOptions options = *parsed;
    if (options.help) {
        std::printf("%s", linksimUsage().c_str());
        return 0;
    }
    const bool sending = !options.sendInterface.empty();
    const bool receiving = !options.receiveInterface.empty();
    // An explicit --run-id wins; otherwise the low 32 bits of the wall-clock nanoseconds are mixed
    // with the process id shifted into the upper half, so two processes started in the same
    // nanosecond still differ.
    const uint32_t runId = options.runId.value_or(static_cast<uint32_t>(wallClockNs()) ^
                                                  (static_cast<uint32_t>(getpid()) << 16));
    // Only a sending run fixes options.runId; a receive-only run leaves it empty so the receiver
    // takes the first run it sees.
    if (sending) {
        options.runId = runId;
    }

    // One endpoint that sends and receives is bound once, here, and both
    // sides use copies that share its socket.
    std::optional<CaptureInterface> shared;
    // The namespace is entered on the main thread before opening, so the shared socket lives there
    // and stays there for both threads.
    if (sharesOneEndpoint(options)) {
        if (!options.sendNamespace.empty() &&
            !enterNetworkNamespace(options.sendNamespace, error)) {
            std::fprintf(stderr, "brindle-linksim: %s\n", error.c_str());
            return 1;
        }
        shared.emplace(options.sendInterface.c_str());
        if (!shared->open()) {
            std::fprintf(stderr, "brindle-linksim: cannot open %s: %s\n",
                         options.sendInterface.c_str(), shared->errorText());
            return 1;
        }
    }
    const CaptureInterface *device = shared ? &*shared : nullptr;

    SendProgress progress;
    // The receiver thread fulfils this promise through its ready callback; with no receiver it is
    // fulfilled at once so the sender does not wait.
    std::promise<bool> receiverReady;
    std::future<bool> receiverOpened = receiverReady.get_future();
    ReceiveReport received;
    std::thread receiver;
    if (receiving) {
        // Each side runs on its own thread, which may enter its own namespace.
        receiver = std::thread([&] {
            received = receiveFrames(
                options, sending ? &progress : nullptr,
                [&](bool opened) { receiverReady.set_value(opened); }, device);
        });
    } else {
        receiverReady.set_value(true);
    }

    SendReport sent;
    // get() blocks until the receiver has opened its device; if it failed to open, nothing is
    // sent. The sender runs on its own thread so entering a namespace does not move the main
    // thread.
    if (sending && receiverOpened.get()) {
        std::thread sender([&] { sent = sendFrames(options, runId, progress, device); });
        sender.join();
    } else {
        // When nothing is sent, the receiver still needs an end point for its linger, so it starts
        // now; doneAtNs is stored before done so a reader that sees done also sees the time.
        progress.doneAtNs = monotonicNs();
        progress.done = true;
    }
    if (receiver.joinable()) {
        receiver.join();
    }

    bool failed = false;
    // Only one error is printed, the receiver's first, since a failed receiver also stops the
    // sender from starting.
    if (receiving && !received.ok) {
        std::fprintf(stderr, "brindle-linksim: %s\n", received.error.c_str());
        failed = true;
    }
    if (sending && !sent.ok && !failed) {
        std::fprintf(stderr, "brindle-linksim: %s\n", sent.error.c_str());
        failed = true;
    }
    if (failed) {
        return 1;
    }
    // The run id is printed so that a separate receiver can be given it with --run-id.
    std::printf("run id       %u\n", runId);
    printReport(sending ? &sent : nullptr, receiving ? &received : nullptr);
    return 0;
}

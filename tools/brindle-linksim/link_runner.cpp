/*
 * Runs a link test over a capture device: a sender injects numbered, timestamped frames at an
 * optional fixed rate, and a receiver reads them back, keeps only one run's frames and records
 * each frame's one-way delay. Both sides open their device the same way, either by entering a
 * network namespace and opening it, or by copying a device that is already open. When both sides
 * run together, the sender fills a SendProgress that the receiver reads to decide when to stop.
 * Without one, the receiver stops on a first-frame timeout or after a quiet linger period.
 */
#include "link_runner.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "tunnel/capture_interface.h"
#include "tunnel/endpoint_spec.h"

namespace brindle::linksim {

namespace {

constexpr std::chrono::milliseconds kPollInterval{10};
// Frames read per wake-up before the stop conditions are checked again.
constexpr int kReadBatch = 1024;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr uint8_t kLocallyAdministered = 0x02;

// Folds seconds and nanoseconds into one count, so 3 s and 250 ns gives 3000000250.
int64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

// Splits the absolute deadline back into seconds and nanoseconds. Because the sleep is absolute,
// retrying after a signal does not lengthen the total wait. clock_nanosleep returns the error
// number itself rather than setting errno.
void sleepUntil(int64_t monotonicDeadlineNs) {
    timespec due{};
    due.tv_sec = static_cast<time_t>(monotonicDeadlineNs / kNsPerSecond);
    due.tv_nsec = static_cast<long>(monotonicDeadlineNs % kNsPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// The namespace is ignored when a device is given. A copied device that is closed fails without
// setting error text.
bool openDevice(CaptureInterface &capture, const std::string &nameSpace,
                const CaptureInterface *device, std::string &error) {
    if (device != nullptr) {
        // A copy shares an endpoint's socket: its port is bound once.
        capture = *device;
        return capture.isOpen();
    }
    if (!nameSpace.empty() && !enterNetworkNamespace(nameSpace, error)) {
        return false;
    }
    if (!capture.open()) {
        error = std::string("cannot open ") + capture.deviceName() + ": " + capture.errorText();
        return false;
    }
    return true;
}

// The simulator stands in for a console and captures by itself: it is run as
// root or given the capture capabilities, never through Brindle's helper.
std::string inProcessName(const std::string &deviceName) {
    // Adds kInProcessPrefix only to names the helper would otherwise capture, which makes the
    // capture happen in this process.
    return capturesThroughHelper(deviceName.c_str()) ? kInProcessPrefix + deviceName : deviceName;
}

}  // namespace

// Loops over pointers so that the address comparison below can tell the send name from the receive
// name. Names that are not endpoint text are skipped.
bool checkInterfaces(const LinksimOptions &options, std::string &error) {
    for (const std::string *name : {&options.sendInterface, &options.receiveInterface}) {
        if (!isEndpointText(name->c_str())) {
            continue;
        }
        const std::optional<EndpointSpec> spec = parseEndpointSpec(name->c_str());
        if (!spec) {
            error = "bad emulator endpoint " + *name +
                    ": give udp:PORT, udp:ADDR:PORT or udp:[ADDR]:PORT, then ,peer=ADDR:PORT";
            return false;
        }
        // The frame size limit applies only when the sender uses an endpoint.
        if (name == &options.sendInterface && options.frameSize > kMaxEndpointFrameSize) {
            error = "an emulator endpoint takes frames of at most " +
                    std::to_string(kMaxEndpointFrameSize) + " bytes";
            return false;
        }
        if (sharesOneEndpoint(options) && !spec->peer.isSet()) {
            error = "sending and receiving on one emulator endpoint needs its ,peer=";
            return false;
        }
    }
    return true;
}

// The same endpoint text in two different namespaces does not count as shared.
bool sharesOneEndpoint(const LinksimOptions &options) {
    return isEndpointText(options.sendInterface.c_str()) &&
           options.sendInterface == options.receiveInterface &&
           options.sendNamespace == options.receiveNamespace;
}

int64_t wallClockNs() {
    return clockNs(CLOCK_REALTIME);
}

int64_t monotonicNs() {
    return clockNs(CLOCK_MONOTONIC);
}

bool enterNetworkNamespace(const std::string &nameOrPath, std::string &error) {
    // A bare name such as "lab" becomes /run/netns/lab. Any text containing a slash is used as a
    // path as it stands.
    const std::string path =
        nameOrPath.find('/') == std::string::npos ? "/run/netns/" + nameOrPath : nameOrPath;
    const UniqueFd namespaceFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!namespaceFile.isValid()) {
        error = "cannot open namespace " + path + ": " + std::strerror(errno);
        return false;
    }
    // setns moves the calling thread. The descriptor closes on return, but the thread stays in the
    // namespace.
    const bool entered = setns(namespaceFile.get(), CLONE_NEWNET) == 0;
    if (!entered) {
        error = "cannot enter namespace " + path + ": " + std::strerror(errno);
    }
    return entered;
}

SendReport sendFrames(const LinksimOptions &options, uint32_t runId, SendProgress &progress,
                      const CaptureInterface *device) {
    SendReport report;
    CaptureInterface capture(inProcessName(options.sendInterface).c_str());
    // Every return path marks progress as done, so a receiver waiting on it can begin its linger.
    // On the early returns, report.ok stays false.
    if (!openDevice(capture, options.sendNamespace, device, report.error)) {
        progress.doneAtNs = monotonicNs();
        progress.done = true;
        return report;
    }
    std::vector<uint8_t> frame(options.frameSize);
    SimFrame fields;
    fields.source = options.sourceMac;
    if (options.destinationMac)
        fields.destination = *options.destinationMac;
    fields.runId = runId;
    fields.count = options.count;
    // The frame is built once with the fields that never change; each pass through the loop stamps
    // only the sequence and the send time.
    if (!buildSimFrame(fields, frame.data(), frame.size(), frame.size())) {
        report.error = "frame size out of range";
        progress.doneAtNs = monotonicNs();
        progress.done = true;
        return report;
    }

    const int64_t start = monotonicNs();
    for (uint32_t sequence = 0; sequence < options.count; ++sequence) {
        // A rate of zero sends as fast as inject allows.
        if (options.ratePerSecond != 0) {
            // Due times come from the start, so a late wake-up sends the
            // frames that fell due at once instead of drifting behind.
            const int64_t due = start + static_cast<int64_t>(sequence) * kNsPerSecond /
                                            static_cast<int64_t>(options.ratePerSecond);
            // At 1000 frames per second, sequence 5 falls due 5 ms after start. Multiplying before
            // dividing keeps the sub-second part.
            if (monotonicNs() < due) {
                sleepUntil(due);
            }
        }
        // The stamp uses the wall clock, the same clock the receiver subtracts from.
        stampSimFrame(frame.data(), sequence, static_cast<uint64_t>(wallClockNs()));
        // Any nonzero result counts as an error, and sending goes on with the next sequence.
        if (capture.inject(frame.data(), frame.size()) == 0) {
            ++report.sent;
        } else {
            ++report.sendErrors;
        }
    }
    progress.doneAtNs = monotonicNs();
    progress.done = true;
    report.ok = true;
    return report;
}

ReceiveReport receiveFrames(const LinksimOptions &options, const SendProgress *progress,
                            const std::function<void(bool opened)> &ready,
                            const CaptureInterface *device) {
    ReceiveReport report;
    CaptureInterface capture(inProcessName(options.receiveInterface).c_str());
    const bool opened = openDevice(capture, options.receiveNamespace, device, report.error);
    // ready is called exactly once, before any read, and also when opening failed.
    ready(opened);
    if (!opened) {
        return report;
    }
    if (progress != nullptr) {
        // Sender and receiver are the same run: no other run's frames count.
        report.stats.expect(options.count);
    }

    // When no run id is given, the first valid frame fixes it. After that, frames from other runs
    // count as otherFrames.
    std::optional<uint32_t> runId = options.runId;
    std::vector<uint8_t> buffer(kMaxFrameSize);
    const int64_t lingerNs = std::chrono::nanoseconds(options.linger).count();
    const int64_t startNs = monotonicNs();
    int64_t lastArrivalNs = 0;
    // Presence frames go out only from an endpoint receiver that does not share its endpoint with
    // the sender.
    const bool announce =
        isEndpointText(options.receiveInterface.c_str()) && !sharesOneEndpoint(options);
    std::vector<uint8_t> presence(kMinFrameSize);
    // Sending elsewhere too, this run plays two consoles: they must not share
    // an address, or the relays would take one's frames for the other's.
    HardwareAddress presenceMac = options.sourceMac;
    if (!options.sendInterface.empty())
        presenceMac[0] |= kLocallyAdministered;
    buildPresenceFrame(presenceMac, presence.data(), presence.size());
    // The first presence frame goes out at once. Later ones step by a fixed interval from the
    // start rather than from the time they are actually sent.
    int64_t nextPresenceNs = startNs;
    for (;;) {
        if (announce && monotonicNs() >= nextPresenceNs) {
            capture.inject(presence.data(), presence.size());
            nextPresenceNs += std::chrono::nanoseconds(kPresenceInterval).count();
        }
        pollfd readable{capture.selectableFd(), POLLIN, 0};
        // The poll result is not checked. It only bounds the wait, and the read loop below runs
        // whether or not the poll reported data.
        poll(&readable, 1, static_cast<int>(kPollInterval.count()));
        for (int i = 0; i < kReadBatch; ++i) {
            const int length = capture.readFrame(buffer.data(), buffer.size());
            if (length <= 0) {
                break;
            }
            // Arrival time is taken before parsing so that parse work does not add to the recorded
            // delay.
            const int64_t arrivedNs = wallClockNs();
            const std::optional<SimFrame> frame =
                parseSimFrame(buffer.data(), static_cast<size_t>(length));
            if (!frame || (runId && frame->runId != *runId)) {
                ++report.otherFrames;
                continue;
            }
            runId = frame->runId;
            report.stats.expect(frame->count);
            report.stats.record(frame->sequence,
                                arrivedNs - static_cast<int64_t>(frame->sendTimeNs));
            // This uses the monotonic clock for the linger checks; zero means nothing has arrived
            // yet.
            lastArrivalNs = monotonicNs();
        }

        const int64_t now = monotonicNs();
        if (report.stats.complete()) {
            break;
        }
        // With linger at 500 ms, a receiver paired with a sender stops on the first check more
        // than 500 ms after the sender's doneAtNs, which can be up to one poll interval later.
        if (progress != nullptr) {
            if (progress->done && now - progress->doneAtNs > lingerNs) {
                break;
            }
        } else if (lastArrivalNs == 0) {
            if (now - startNs > std::chrono::nanoseconds(options.firstFrameTimeout).count()) {
                break;
            }
        } else if (now - lastArrivalNs > lingerNs) {
            break;
        }
    }
    // ok only means the device opened. Lost or missing frames show up in the stats, not here.
    report.ok = true;
    return report;
}

}  // namespace brindle::linksim

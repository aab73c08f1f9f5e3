/*
 * Starts the capture helper program as a child process and keeps the parent's record of its
 * devices. start and startOnEveryEthernetDevice build a session and call launch, which finds the
 * program, starts it and reads its report through readReport: tab-separated open or fail lines,
 * ended by ready. Queries such as isOpen, mtuOf and failureOf read only devices_. Commands
 * (reader, ports, close) go through exchange, which disconnects from the helper for good once a
 * send or reply fails. Readers are counted per device, so releaseReader closes a device with its
 * last reader.
 */
#include "tunnel/capture_helper_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/unique_fd.h"
#include "tunnel/helper_process.h"
#include "tunnel/injection_rule.h"

namespace brindle {

namespace {

constexpr char kProgramName[] = "brindle-capture";
constexpr char kEveryEthernet[] = "--every-ethernet";
constexpr char kWatch[] = "--watch";
// The installed places, in order. The package puts the helper in the first.
constexpr const char *kInstalledDirectories[] = {"/usr/lib/brindle", "/usr/libexec/brindle",
                                                 "/usr/local/lib/brindle"};
// Where installed programs live.
const std::string kProgramDirectories[] = {"/usr/bin",  "/usr/local/bin",  "/bin",
                                           "/usr/sbin", "/usr/local/sbin", "/sbin"};

// Splits on every tab, merging and dropping nothing: "open\teth0\t1500" gives three fields,
// "a\t\tb" gives "a", "" and "b", and a message without a tab gives one field, itself.
std::vector<std::string> splitFields(const std::string &message) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = message.find('\t', start);
        // When no tab is left, npos minus start is still past the end, so substr takes the rest of
        // the message.
        fields.push_back(message.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

}  // namespace

std::vector<std::string> captureHelperCandidates(const std::string &ownDirectory) {
    std::vector<std::string> candidates;
#ifdef BRINDLE_CAPTURE_BUILD_PATH
    // Builds that are not packaged: programs and tests run from the build
    // tree (or from a copy beside their helper) find it there. An installed
    // program never looks anywhere but the installed places.
    if (!ownDirectory.empty() &&
        std::find(std::begin(kProgramDirectories), std::end(kProgramDirectories), ownDirectory) ==
            std::end(kProgramDirectories)) {
        // A directory listed in kProgramDirectories counts as an installed program's, so nothing
        // is looked for beside it; an empty ownDirectory adds nothing here either.
        candidates.push_back(ownDirectory + "/" + kProgramName);
        candidates.push_back(BRINDLE_CAPTURE_BUILD_PATH);
    }
#else
    (void)ownDirectory;
#endif
    // The installed places always come last, in kInstalledDirectories order, so a copy beside the
    // program or in the build tree is preferred when it exists.
    for (const char *directory : kInstalledDirectories) {
        candidates.push_back(std::string(directory) + "/" + kProgramName);
    }
    return candidates;
}

std::string findCaptureHelper() {
    for (const std::string &candidate : captureHelperCandidates(ownProgramDirectory())) {
        // The first candidate that passes isExecutableFile wins; the rest are not checked.
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::shared_ptr<CaptureHelperSession> CaptureHelperSession::start(
    const std::vector<std::string> &devices, HelperUse use) {
    // The constructor is private, which rules out make_shared, so the object is built with new.
    std::shared_ptr<CaptureHelperSession> session(new CaptureHelperSession());
    std::vector<std::string> arguments;
    for (const std::string &device : devices) {
        // The helper takes its arguments as device names; one that reads as
        // an option, or repeats, is nothing to pass on.
        if (device.empty() || device[0] == '-' ||
            std::find(arguments.begin(), arguments.end(), device) != arguments.end()) {
            continue;
        }
        arguments.push_back(device);
    }
    // When every name was dropped, the helper is never started, and each name given, duplicates
    // included, gets an entry with this reason.
    if (arguments.empty()) {
        session->failAll(devices, "no device to open");
        return session;
    }
    if (use == HelperUse::Watch) {
        // The watch option goes first, ahead of the device names.
        arguments.insert(arguments.begin(), kWatch);
    }
    session->launch(arguments);
    // failAll clears what readReport recorded, so every requested device reports the one start
    // failure.
    if (!session->startFailure_.empty()) {
        session->failAll(devices, session->startFailure_);
    }
    // Names the helper never reported, such as empty ones or ones skipped for a leading dash, get
    // an entry here so that failureOf explains them. After failAll, every name already has one.
    for (const std::string &device : devices) {
        if (session->find(device) == nullptr) {
            session->devices_.push_back(Device{device, 0, "not a device name", 0});
        }
    }
    return session;
}

std::shared_ptr<CaptureHelperSession> CaptureHelperSession::startOnEveryEthernetDevice() {
    std::shared_ptr<CaptureHelperSession> session(new CaptureHelperSession());
    // Nothing is filled in after a failure here: devices_ holds only what the helper reported, and
    // failureOf falls back to startFailure_ for any other name.
    session->launch({kEveryEthernet});
    return session;
}

CaptureHelperSession::CaptureHelperSession() = default;

// The helper leaves when its socket closes; the process is reaped there.
CaptureHelperSession::~CaptureHelperSession() = default;

int CaptureHelperSession::pid() const {
    return process_ ? process_->pid() : -1;
}

void CaptureHelperSession::failAll(const std::vector<std::string> &devices,
                                   const std::string &reason) {
    devices_.clear();
    for (const std::string &device : devices) {
        devices_.push_back(Device{device, 0, reason, 0});
    }
}

void CaptureHelperSession::launch(const std::vector<std::string> &arguments) {
    // programPath_ stays empty when nothing was found, and programPath() reports exactly that.
    programPath_ = findCaptureHelper();
    if (programPath_.empty()) {
        startFailure_ = "the capture helper brindle-capture is not installed";
        return;
    }
    process_ = HelperProcess::start(programPath_, arguments, startFailure_);
    if (!process_) {
        return;
    }
    // A report that ended early gets the generic reason only when nothing else set one first.
    if (!readReport() && startFailure_.empty()) {
        startFailure_ = "the capture helper stopped before it was ready";
    }
}

bool CaptureHelperSession::readReport() {
    // One deadline covers the whole report, so kStartTimeout bounds the total, not each message.
    // If the first line took 9.5 s, the rest share 0.5 s.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::string message;
        if (left.count() <= 0 || !process_->receive(left, message, nullptr)) {
            return false;
        }
        if (message == "ready") {
            return true;
        }
        const std::vector<std::string> fields = splitFields(message);
        // A line without exactly three fields, or one naming a device already reported, fails the
        // report. Entries already added stay, though start then replaces them through failAll.
        if (fields.size() != 3 || find(fields[1]) != nullptr) {
            return false;
        }
        if (fields[0] == "open") {
            // atoi gives 0 for text that is no number, so "x" and "0" both fail the report, while
            // "1500abc" reads as 1500.
            const int mtu = std::atoi(fields[2].c_str());
            if (mtu <= 0) {
                return false;
            }
            devices_.push_back(Device{fields[1], mtu, {}, 0});
        } else if (fields[0] == "fail") {
            devices_.push_back(Device{fields[1], 0, fields[2], 0});
        } else {
            return false;
        }
    }
}

bool CaptureHelperSession::exchange(const std::string &command, std::string &reply, int *fd) {
    // Once exchange has disconnected, every later command fails at once without reaching the
    // helper.
    if (!process_ || !process_->connected()) {
        return false;
    }
    if (!process_->send(command) || !process_->receive(kReplyTimeout, reply, fd)) {
        // A helper that does not answer is as good as gone.
        process_->disconnect();
        return false;
    }
    return true;
}

const CaptureHelperSession::Device *CaptureHelperSession::find(const std::string &device) const {
    // Linear search that returns the first match. readReport rejects repeated names, so a name
    // reported by the helper has one entry.
    for (const Device &entry : devices_) {
        if (entry.name == device) {
            return &entry;
        }
    }
    return nullptr;
}

CaptureHelperSession::Device *CaptureHelperSession::find(const std::string &device) {
    for (Device &entry : devices_) {
        if (entry.name == device) {
            return &entry;
        }
    }
    return nullptr;
}

bool CaptureHelperSession::isOpen(const std::string &device) const {
    const Device *entry = find(device);
    // An entry with mtu 0 is a device that failed or was closed.
    return entry != nullptr && entry->mtu > 0;
}

std::string CaptureHelperSession::failureOf(const std::string &device) const {
    const Device *entry = find(device);
    if (entry == nullptr) {
        // A name with no entry gets startFailure_ when one exists, else a fixed reason.
        return startFailure_.empty() ? "not opened by the capture helper" : startFailure_;
    }
    return entry->failure;
}

int CaptureHelperSession::mtuOf(const std::string &device) const {
    const Device *entry = find(device);
    return entry == nullptr ? 0 : entry->mtu;
}

std::vector<std::string> CaptureHelperSession::openDevices() const {
    std::vector<std::string> names;
    for (const Device &entry : devices_) {
        if (entry.mtu > 0) {
            names.push_back(entry.name);
        }
    }
    return names;
}

int CaptureHelperSession::openReader(const std::string &device, char *errorText) {
    auto failWith = [errorText](const std::string &reason) {
        // errorText must hold 256 bytes; snprintf cuts longer reasons.
        std::snprintf(errorText, 256, "%s", reason.c_str());
        return -1;
    };
    if (!isOpen(device)) {
        return failWith(failureOf(device));
    }
    std::string reply;
    int fd = -1;
    if (!exchange("reader\t" + device, reply, &fd)) {
        return failWith("the capture helper is gone");
    }
    // The descriptor is wrapped at once, and only a reply matching this device hands it out
    // through release().
    UniqueFd reader(fd);
    const std::vector<std::string> fields = splitFields(reply);
    if (fields.size() == 2 && fields[0] == "reader" && fields[1] == device && reader.isValid()) {
        // The count rises only on success, so each descriptor returned here needs exactly one
        // releaseReader.
        ++find(device)->readers;
        return reader.release();
    }
    // An error reply carries the reason in its third field: "error\teth0\tbusy" gives "busy".
    return failWith(fields.size() == 3 && fields[0] == "error" ? fields[2]
                                                               : "unexpected helper reply");
}

void CaptureHelperSession::releaseReader(const std::string &device) {
    Device *entry = find(device);
    // Extra releases at a zero count are ignored. The device closes when the count falls from 1 to
    // 0, and the result of that close is dropped.
    if (entry != nullptr && entry->readers > 0 && --entry->readers == 0) {
        (void)closeDevice(device);
    }
}

bool CaptureHelperSession::setInjectPorts(const PortRanges &ports) {
    const std::string text = portRangesText(ports);
    std::string reply;
    // The helper must echo the same text back. Any other reply, or a helper that is gone, gives
    // false.
    return exchange("ports\t" + text, reply, nullptr) && reply == "ports\t" + text;
}

bool CaptureHelperSession::closeDevice(const std::string &device) {
    std::string reply;
    if (!exchange("close\t" + device, reply, nullptr)) {
        return false;
    }
    // The entry is marked closed once any reply came, whatever it says. A failed exchange leaves
    // it open in devices_.
    for (Device &entry : devices_) {
        if (entry.name == device && entry.mtu > 0) {
            entry.mtu = 0;
            entry.failure = "closed";
        }
    }
    return reply == "closed\t" + device;
}

}  // namespace brindle

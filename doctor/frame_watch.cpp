/*
 * Lists the capture devices, opens each auto-detectable one through one shared capture helper, and
 * counts system-link frames and distinct source MAC addresses per device until the watch time
 * ends. start fills devices_ and interfaces_ side by side, so index i of one matches index i of
 * the other, and readDevice relies on that. Descriptors that can be polled go to the loop through
 * addWatches, while open devices without one are read on a timer from onTime. When no
 * auto-detectable device exists, only one loopback device is opened to learn the capture
 * permission, and the watch stays finished.
 */
#include "doctor/frame_watch.h"

#include <algorithm>

#include <sys/stat.h>

#include "tunnel/capture_helper_session.h"

namespace brindle::doctor {

namespace {

// True when stat succeeds on path, whatever kind of entry it is; used only to test whether a sysfs
// entry is present.
bool exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

DeviceFindings findingsFor(const CaptureDevice &device) {
    DeviceFindings findings;
    findings.name = device.name;
    findings.description = device.description;
    return findings;
}

}  // namespace

// Empty names, dot entries and names with a slash are refused, so a device name cannot form a path
// outside sysfsNet; a device is wireless when its entry has a wireless or a phy80211 child, for
// example /sys/class/net/wlan0/wireless.
bool isWirelessDevice(const std::string &name, const std::string &sysfsNet) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    const std::string device = sysfsNet + "/" + name;
    return exists(device + "/wireless") || exists(device + "/phy80211");
}

FrameWatch::FrameWatch(DeviceLister listDevices,
                       std::function<bool(const std::string &)> wirelessTest)
    : listDevices_(std::move(listDevices)), wirelessTest_(std::move(wirelessTest)) {}

void FrameWatch::start(std::chrono::milliseconds duration, SteadyTime now) {
    // stop() closes whatever a previous run left and sets finished_, so every early return below
    // leaves a finished watch with nothing to poll.
    stop();
    devices_.clear();
    probes_.clear();
    listError_.clear();
    captureHelperPath_.clear();
    std::vector<CaptureDevice> all;
    // A listing failure keeps its reason in listError_ and ends the check here, with devices_ and
    // probes_ left empty.
    listed_ = listDevices_(all, &listError_);
    if (!listed_)
        return;
    std::vector<std::string> names;
    for (const CaptureDevice &device : all) {
        if (isAutoDetectable(device))
            names.push_back(device.name);
    }
    // With no auto-detectable device the first loopback device is handed to the helper instead, so
    // the permission probe below opens through the same helper.
    if (names.empty()) {
        for (const CaptureDevice &device : all) {
            if (device.loopback) {
                names.push_back(device.name);
                break;
            }
        }
    }
    // One capture helper opens every device watched, as for a run.
    const CaptureContext context = prepareCapture(names);
    if (context.helper)
        captureHelperPath_ = context.helper->programPath();
    for (const CaptureDevice &device : all) {
        if (!isAutoDetectable(device))
            continue;
        DeviceFindings findings = findingsFor(device);
        // An empty wirelessTest_ leaves wireless false instead of being called.
        findings.wireless = wirelessTest_ && wirelessTest_(device.name);
        CaptureInterface capture(device.name.c_str(), context);
        findings.opened = capture.open();
        // Findings and interface are pushed together even when open fails, which keeps interfaces_
        // parallel to devices_.
        if (!findings.opened)
            findings.openError = capture.errorText();
        devices_.push_back(std::move(findings));
        interfaces_.push_back(std::move(capture));
    }
    // The loopback capture is a local that goes out of scope at return, so only its open result
    // and error survive in probes_; finished_ is still true from stop().
    if (devices_.empty()) {
        for (const CaptureDevice &device : all) {
            if (!device.loopback)
                continue;
            DeviceFindings findings = findingsFor(device);
            CaptureInterface capture(device.name.c_str(), context);
            findings.opened = capture.open();
            if (!findings.opened)
                findings.openError = capture.errorText();
            probes_.push_back(std::move(findings));
            break;
        }
        return;
    }
    // The 64 KiB frame buffer is allocated only when there are devices to watch.
    frame_.assign(kFrameBufferSize, 0);
    anyUnpollable_ = false;
    for (const CaptureInterface &capture : interfaces_)
        anyUnpollable_ = anyUnpollable_ || (capture.isOpen() && capture.selectableFd() < 0);
    end_ = now + duration;
    // With no such device nextRead_ stays at kNever and only end_ drives the deadline.
    nextRead_ = anyUnpollable_ ? now + kUnpollableReadInterval : kNever;
    finished_ = false;
}

void FrameWatch::addWatches(std::vector<Watch> &watches) const {
    if (finished_)
        return;
    for (const CaptureInterface &capture : interfaces_) {
        const int fd = capture.selectableFd();
        if (fd >= 0)
            watches.push_back({fd, kReadable});
    }
}

SteadyTime FrameWatch::deadline() const {
    // The loop wakes at the earlier of the watch end and the next timed read.
    return finished_ ? kNever : std::min(end_, nextRead_);
}

void FrameWatch::onReady(int fd, unsigned, SteadyTime) {
    if (finished_)
        return;
    for (size_t i = 0; i < interfaces_.size(); ++i) {
        if (interfaces_[i].isOpen() && interfaces_[i].selectableFd() == fd)
            readDevice(i);
    }
}

void FrameWatch::onTime(SteadyTime now) {
    if (finished_)
        return;
    // For example, with start at t and a 20 ms interval, reads happen at t+20 ms, t+40 ms and so
    // on until end_.
    if (now >= nextRead_) {
        for (size_t i = 0; i < interfaces_.size(); ++i) {
            if (interfaces_[i].isOpen() && interfaces_[i].selectableFd() < 0)
                readDevice(i);
        }
        nextRead_ = now + kUnpollableReadInterval;
    }
    // Every device is read once more before stop() drops the captures.
    if (now >= end_) {
        // What arrived in the last moments still counts.
        for (size_t i = 0; i < interfaces_.size(); ++i)
            readDevice(i);
        stop();
    }
}

void FrameWatch::readDevice(size_t index) {
    DeviceFindings &findings = devices_[index];
    // At most kFrameReadBatch frames per call, so one busy device cannot hold the loop.
    for (int i = 0; i < kFrameReadBatch; ++i) {
        const int size = interfaces_[index].readFrame(frame_.data(), frame_.size());
        // A size of zero or less means nothing more waits or the read failed; either way this
        // device is done for this wake-up.
        if (size <= 0)
            return;
        if (size <= 0 || !brindle_is_relayed_frame(frame_.data(), static_cast<size_t>(size)))
            continue;
        ++findings.systemLinkFrames;
        const MacAddress source = MacAddress::sourceOf(frame_.data());
        // A source already listed only adds to the frame count.
        if (std::find(findings.consoles.begin(), findings.consoles.end(), source) !=
            findings.consoles.end())
            continue;
        // Once 16 distinct sources are listed, any new source only sets moreConsoles and is not
        // remembered.
        if (findings.consoles.size() < kMaxConsolesListed)
            findings.consoles.push_back(source);
        else
            findings.moreConsoles = true;
    }
}

void FrameWatch::stop() {
    // Dropping the captures and releasing the buffer's memory leaves nothing for addWatches or
    // deadline to report.
    interfaces_.clear();
    frame_.clear();
    frame_.shrink_to_fit();
    finished_ = true;
    end_ = kNever;
    nextRead_ = kNever;
}

}  // namespace brindle::doctor

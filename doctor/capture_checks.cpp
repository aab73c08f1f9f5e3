/*
 * Builds the capture part of the doctor's report from a finished FrameWatch. captureLines puts the
 * permission verdict first. Only when the devices could be listed and that verdict is not a
 * failure does it add either a devices failure or one line per Ethernet device. Permission is
 * judged from whichever device attempts exist, and the helpers turn addresses, times and library
 * messages into report text.
 */
#include "doctor/capture_checks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace brindle::doctor {

namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string macText(const MacAddress &mac) {
    // Six two-digit hex bytes, five colons and the terminator fill exactly 18 chars.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac.bytes[0], mac.bytes[1],
                  mac.bytes[2], mac.bytes[3], mac.bytes[4], mac.bytes[5]);
    return text;
}

std::string secondsText(std::chrono::milliseconds time) {
    // Example: 2350 ms gives 2 and 3, so "2.3 s"; both 2000 and 2050 ms give "2 s", since the
    // tenths are truncated.
    const long long whole = time.count() / 1000;
    const long long tenths = (time.count() % 1000) / 100;
    return tenths == 0 ? std::to_string(whole) + " s"
                       : std::to_string(whole) + "." + std::to_string(tenths) + " s";
}

constexpr char kConsoleHint[] =
    "if the consoles are on this device, start a game's system-link menu on each console "
    "(consoles send nothing outside it) and check the cable";
constexpr char kWirelessHint[] =
    "is wireless: many wireless devices cannot carry other machines' frames, so connect the "
    "consoles and this machine by cable";

CheckLine permissionLine(const FrameWatch &watch) {
    CheckLine line;
    line.name = kCapturePermissionCheck;
    if (!watch.listed()) {
        line.verdict = Verdict::Fail;
        line.found = "the capture library cannot list the devices: " + watch.listError();
        line.remedy = "install libpcap and check that this machine has network devices";
        return line;
    }
    // Falls back to the permission probes only when no Ethernet device was found.
    const std::vector<DeviceFindings> &tried =
        watch.devices().empty() ? watch.permissionProbes() : watch.devices();
    if (tried.empty()) {
        line.verdict = Verdict::Warn;
        line.found = "no device to try";
        return line;
    }
    size_t opened = 0;
    const DeviceFindings *refused = nullptr;
    // The first refusal is kept unless a later one is about permission, which replaces it. A
    // permission refusal is thus reported over other errors, and among several the last one wins.
    for (const DeviceFindings &device : tried) {
        if (device.opened)
            ++opened;
        else if (refused == nullptr || isPermissionError(device.openError))
            refused = &device;
    }
    // One opened device is enough for the ok verdict that CheckLine starts with.
    if (opened > 0) {
        line.found = "this user can capture (" + std::to_string(opened) + " of " +
                     std::to_string(tried.size()) + " devices opened)";
        return line;
    }
    // Without an Ethernet device only a stand-in was tried; a refusal that is
    // not about permission says nothing about this user's rights, and the
    // devices line says what is really missing.
    if (watch.devices().empty() && !isPermissionError(refused->openError)) {
        line.verdict = Verdict::Warn;
        line.found = "not tested: no Ethernet device to open (" + refused->name + ": " +
                     refused->openError + ")";
        return line;
    }
    // refused is never null here or in the test above: tried is non-empty and nothing opened, so
    // the loop set it at the first device.
    line.verdict = Verdict::Fail;
    line.found = "cannot open " + refused->name + ": " + refused->openError;
    line.remedy = isPermissionError(refused->openError)
                      ? capturePermissionRemedy(watch.captureHelperPath())
                      : "check that the device exists and is up";
    return line;
}

CheckLine deviceLine(const DeviceFindings &device, std::chrono::milliseconds watched) {
    CheckLine line;
    line.name = "device " + device.name;
    // An unopened device is only a warning; the permission line has already judged whether capture
    // works at all.
    if (!device.opened) {
        line.verdict = Verdict::Warn;
        line.found = "not watched: " + device.openError;
        return line;
    }
    if (device.systemLinkFrames > 0) {
        line.found = std::to_string(device.systemLinkFrames) + " system-link frames in " +
                     secondsText(watched) + " from consoles " + formatConsoles(device);
    } else {
        line.verdict = Verdict::Warn;
        line.found = "no system-link frames in " + secondsText(watched);
        line.remedy = kConsoleHint;
    }
    // A wireless device lowers even a line that saw frames to a warning, and its note is appended
    // to whatever was found.
    if (device.wireless) {
        line.verdict = Verdict::Warn;
        line.found += "; " + device.name + " " + kWirelessHint;
    }
    return line;
}

}  // namespace

// Case-insensitive substring match, so both "Operation not permitted" and "Permission denied"
// count.
bool isPermissionError(const std::string &message) {
    const std::string lower = lowerCase(message);
    return lower.find("permission") != std::string::npos ||
           lower.find("not permitted") != std::string::npos;
}

std::string capturePermissionRemedy(const std::string &helperPath) {
    // Only the small capture helper may hold the capabilities: the programs
    // that link Qt would pass them on to any plugin a user points them at.
    const std::string helper = helperPath.empty() ? "brindle-capture" : helperPath;
    return "give the capture helper its capabilities: sudo setcap cap_net_raw,cap_net_admin=ep " +
           helper +
           " (again after each build), or install Brindle from its package, which does so; to "
           "keep capture to one group, see docs/operator/capture-rights.md";
}

std::string formatConsoles(const DeviceFindings &device) {
    std::string text;
    for (const MacAddress &mac : device.consoles) {
        if (!text.empty())
            text += ", ";
        text += macText(mac);
    }
    if (device.moreConsoles)
        text += " and more";
    return text;
}

std::vector<CheckLine> captureLines(const FrameWatch &watch, std::chrono::milliseconds watched) {
    std::vector<CheckLine> lines{permissionLine(watch)};
    // After a permission failure no device lines follow, and a failed listing has already produced
    // its only line.
    if (!watch.listed() || lines.front().verdict == Verdict::Fail)
        return lines;
    if (watch.devices().empty()) {
        lines.push_back({Verdict::Fail, "devices", "no Ethernet device on this machine",
                         "connect this machine to the consoles' network by Ethernet"});
        return lines;
    }
    for (const DeviceFindings &device : watch.devices())
        lines.push_back(deviceLine(device, watched));
    return lines;
}

}  // namespace brindle::doctor

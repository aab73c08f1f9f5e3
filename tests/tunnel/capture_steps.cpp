/*
 * Helpers that drive a Tunnel and CaptureInterface in steps like the run loop's. readWithin and
 * captureUntil loop against a steady-clock deadline. Each round pairs one read or capture pass
 * with a poll of at most kPollStepMs on the selectable descriptors, so they return soon after work
 * arrives and give up at the limit.
 */
#include "capture_steps.h"

#include <fstream>
#include <sstream>

#include <poll.h>

#include "tunnel/capture_interface.h"
#include "tunnel/tunnel.h"

namespace brindle::test {

namespace {

constexpr int kFramesPerPass = 15;
constexpr int kPollStepMs = 10;

// Descriptors below zero are skipped. With none left, poll just sleeps for the 10 ms step.
void waitForAny(const std::vector<CaptureInterface> &interfaces) {
    std::vector<pollfd> handles;
    for (const CaptureInterface &capture : interfaces)
        if (capture.selectableFd() >= 0)
            handles.push_back(pollfd{capture.selectableFd(), POLLIN, 0});
    poll(handles.data(), handles.size(), kPollStepMs);
}

}  // namespace

FrameSpec frameSpec(uint16_t type, uint32_t source, uint32_t destination, size_t size) {
    FrameSpec frame;
    frame.etherType = type;
    frame.ipSource = source;
    frame.ipDestination = destination;
    frame.size = size;
    return frame;
}

std::string processStatusField(pid_t pid, const std::string &field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        // This is a prefix test. The colon keeps "Vm" from matching "VmPeak:". For "State:\tS
        // (sleeping)" it returns "S".
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream rest(line.substr(field.size() + 1));
            std::string value;
            rest >> value;
            return value;
        }
    }
    return {};
}

std::vector<uint8_t> readWithin(CaptureInterface &capture, std::chrono::milliseconds limit) {
    // The 65535-byte buffer is cut to the frame's length on success. A result of 0 or less means
    // keep polling until the deadline.
    std::vector<uint8_t> buffer(65535);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int got = capture.readFrame(buffer.data(), buffer.size());
        if (got > 0) {
            buffer.resize(static_cast<size_t>(got));
            return buffer;
        }
        pollfd readable{capture.selectableFd(), POLLIN, 0};
        poll(&readable, readable.fd >= 0 ? 1 : 0, kPollStepMs);
    }
    return {};
}

int captureUntil(Tunnel &tunnel, int expected, std::chrono::milliseconds limit, bool lock) {
    int counted = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (counted < expected && std::chrono::steady_clock::now() < deadline) {
        // The count can exceed expected, since a whole pass is added at once.
        counted += tunnel.captureAndForward(kFramesPerPass, lock);
        waitForAny(tunnel.interfaces());
    }
    return counted;
}

bool addDevice(Tunnel &tunnel, const std::string &device) {
    CaptureInterface opened(device.c_str());
    // When open fails, && stops addInterface from being called and the result is false.
    return opened.open() && tunnel.addInterface(opened);
}

}  // namespace brindle::test

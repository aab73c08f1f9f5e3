#include "capture_steps.h"

#include <poll.h>

#include "tunnel/capture_interface.h"
#include "tunnel/tunnel.h"

namespace brindle::test {

namespace {

constexpr int kFramesPerPass = 15;
constexpr int kPollStepMs = 10;

void waitForAny(const std::vector<CaptureInterface> &interfaces) {
    std::vector<pollfd> handles;
    for (const CaptureInterface &capture : interfaces)
        if (capture.selectableFd() >= 0)
            handles.push_back(pollfd{capture.selectableFd(), POLLIN, 0});
    poll(handles.data(), handles.size(), kPollStepMs);
}

}  // namespace

std::vector<uint8_t> readWithin(CaptureInterface &capture, std::chrono::milliseconds limit) {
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
        counted += tunnel.captureAndForward(kFramesPerPass, lock);
        waitForAny(tunnel.interfaces());
    }
    return counted;
}

bool addDevice(Tunnel &tunnel, const std::string &device) {
    CaptureInterface opened(device.c_str());
    return opened.open() && tunnel.addInterface(opened);
}

}  // namespace brindle::test

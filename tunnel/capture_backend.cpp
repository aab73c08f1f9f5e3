#include "tunnel/capture_backend.h"

#include <algorithm>
#include <cstring>

#include "tunnel/capture_helper_backend.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/capture_pcap_backend.h"
#include "tunnel/capture_udp_backend.h"

namespace brindle {

namespace {

using OpenFunction = std::unique_ptr<CaptureBackend> (*)(const char *deviceName,
                                                         const CaptureContext &context,
                                                         char *errorText);

struct CaptureScheme {
    const char *prefix;  // matched against the start of the device name
    OpenFunction open;
    bool throughHelper;  // the run's capture helper opens these devices
};

// First match wins; the empty prefix, last, takes every other name.
constexpr CaptureScheme kCaptureSchemes[] = {
    // Emulator endpoints: plain UDP sockets, no capture capability needed.
    {"udp:", &openUdpBackend, false},
    // In this process, for programs that hold the capture capabilities
    // themselves and for comparing against the helper.
    {kInProcessPrefix, &openPcapBackend, false},
    // Capture library devices through the privileged helper: what a plain
    // device name means.
    {"", &openHelperBackend, true},
};

const CaptureScheme &schemeOf(const char *deviceName) {
    for (const CaptureScheme &scheme : kCaptureSchemes) {
        if (std::strncmp(deviceName, scheme.prefix, std::strlen(scheme.prefix)) == 0) {
            return scheme;
        }
    }
    return kCaptureSchemes[std::size(kCaptureSchemes) - 1];
}

}  // namespace

void CaptureBackend::readFrames(PacketBatch &batch, int max) {
    batch.count = 0;
    max = std::min(max, PacketBatch::kSlots);
    while (batch.count < max) {
        const int length = readFrame(batch.slot(batch.count), PacketBatch::kSlotBytes);
        if (length <= 0)
            return;
        batch.length[batch.count] = static_cast<size_t>(length);
        batch.truncated[batch.count] = false;
        ++batch.count;
    }
}

std::unique_ptr<CaptureBackend> openCaptureBackend(const char *deviceName,
                                                   const CaptureContext &context, char *errorText) {
    return schemeOf(deviceName).open(deviceName, context, errorText);
}

bool capturesThroughHelper(const char *deviceName) {
    return schemeOf(deviceName).throughHelper;
}

namespace {

std::vector<std::string> helperDevicesOf(const std::vector<std::string> &deviceNames) {
    std::vector<std::string> helperDevices;
    for (const std::string &name : deviceNames) {
        if (schemeOf(name.c_str()).throughHelper) {
            helperDevices.push_back(name);
        }
    }
    return helperDevices;
}

}  // namespace

CaptureContext prepareCapture(const std::vector<std::string> &deviceNames,
                              std::shared_ptr<CaptureHelperSession> startedHelper,
                              const brindle_port_ranges &injectPorts) {
    const std::vector<std::string> helperDevices = helperDevicesOf(deviceNames);
    CaptureContext context;
    context.injectPorts = injectPorts;
    if (startedHelper) {
        // A helper started early holds every Ethernet device; the run gives
        // back those it will not use.
        for (const std::string &open : startedHelper->openDevices()) {
            if (std::find(helperDevices.begin(), helperDevices.end(), open) ==
                helperDevices.end()) {
                (void)startedHelper->closeDevice(open);
            }
        }
        context.helper = std::move(startedHelper);
    } else if (!helperDevices.empty()) {
        context.helper = CaptureHelperSession::start(helperDevices);
    }
    // A helper that does not take them keeps its narrower default.
    if (context.helper)
        (void)context.helper->setInjectPorts(injectPorts);
    return context;
}

CaptureContext prepareWatch(const std::vector<std::string> &deviceNames) {
    const std::vector<std::string> helperDevices = helperDevicesOf(deviceNames);
    CaptureContext context;
    if (!helperDevices.empty()) {
        context.helper = CaptureHelperSession::start(helperDevices, HelperUse::Watch);
    }
    return context;
}

}  // namespace brindle

/*
 * Wraps an emulator endpoint as a capture backend that needs no privilege. openUdpBackend builds
 * and opens the endpoint, passing in the context's inject ports, and hands it to the wrapper. The
 * wrapper forwards reads, injections, the descriptor and the counters to that endpoint.
 */
#include "tunnel/capture_udp_backend.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tunnel/emulator_endpoint.h"

namespace brindle {

namespace {

class UdpBackend final : public CaptureBackend {
public:
    explicit UdpBackend(EmulatorEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

    int readFrame(uint8_t *buffer, size_t capacity) override {
        // The endpoint reports -1 when it is not open; clamping to 0 turns that into "no frame
        // now", so callers of this backend never see a read error.
        return std::max(endpoint_.readFrame(buffer, capacity), 0);
    }
    int inject(const uint8_t *frame, size_t length) override {
        return endpoint_.inject(frame, length);
    }
    int selectableFd() const override { return endpoint_.selectableFd(); }
    EndpointCounters endpointCounters() const override { return endpoint_.counters(); }
    // A copy of the endpoint shares its socket: a port is bound once.
    std::unique_ptr<CaptureBackend> duplicate(char *) const override {
        return std::make_unique<UdpBackend>(endpoint_);
    }

private:
    EmulatorEndpoint endpoint_;
};

}  // namespace

std::unique_ptr<CaptureBackend> openUdpBackend(const char *deviceName,
                                               const CaptureContext &context, char *errorText) {
    EmulatorEndpoint endpoint(deviceName);
    endpoint.setInjectPorts(context.injectPorts);
    // On failure the endpoint's own message goes into the caller's buffer, which must hold
    // kCaptureErrorTextSize bytes, and no backend is returned.
    if (!endpoint.open()) {
        std::snprintf(errorText, kCaptureErrorTextSize, "%s", endpoint.errorText());
        return nullptr;
    }
    return std::make_unique<UdpBackend>(std::move(endpoint));
}

}  // namespace brindle

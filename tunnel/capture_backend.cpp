#include "tunnel/capture_backend.h"

#include <cstring>

#include "tunnel/capture_pcap_backend.h"

namespace brindle {

namespace {

using OpenFunction = std::unique_ptr<CaptureBackend> (*)(const char *deviceName,
                                                         const CaptureContext &context,
                                                         char *errorText);

struct CaptureScheme {
    const char *prefix;  // matched against the start of the device name
    OpenFunction open;
};

// First match wins; the empty prefix, last, takes every other name.
constexpr CaptureScheme kCaptureSchemes[] = {
    {"", &openPcapBackend},
};

}  // namespace

std::unique_ptr<CaptureBackend> openCaptureBackend(const char *deviceName,
                                                   const CaptureContext &context, char *errorText) {
    for (const CaptureScheme &scheme : kCaptureSchemes) {
        if (std::strncmp(deviceName, scheme.prefix, std::strlen(scheme.prefix)) == 0) {
            return scheme.open(deviceName, context, errorText);
        }
    }
    return nullptr;
}

}  // namespace brindle

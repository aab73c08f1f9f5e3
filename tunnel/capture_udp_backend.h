#pragma once

#include "tunnel/capture_backend.h"

namespace brindle {

// Opens an emulator endpoint ("udp:..."), which needs no privilege. Its
// duplicate shares the endpoint's socket and the emulators it has heard.
std::unique_ptr<CaptureBackend> openUdpBackend(const char *deviceName,
                                               const CaptureContext &context, char *errorText);

}  // namespace brindle

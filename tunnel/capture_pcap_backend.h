#pragma once

#include "tunnel/capture_backend.h"

namespace brindle {

// Opens a capture library device (its name with or without kInProcessPrefix)
// in this process: promiscuous, immediate
// delivery, non-blocking. Needs the capture capabilities in this process.
std::unique_ptr<CaptureBackend> openPcapBackend(const char *deviceName,
                                                const CaptureContext &context, char *errorText);

}  // namespace brindle

#pragma once

#include "tunnel/capture_backend.h"

namespace brindle {

// Opens a device through the run's capture helper (context.helper), or
// through a helper started for this one device when the run has none. This
// process needs no privilege for it.
std::unique_ptr<CaptureBackend> openHelperBackend(const char *deviceName,
                                                  const CaptureContext &context, char *errorText);

}  // namespace brindle

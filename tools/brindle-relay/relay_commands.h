#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/core/run_view.h"
#include "relay_options.h"
#include "relay_settings.h"

namespace brindle {
class CaptureHelperSession;
}

namespace brindle::relay {

// The whole program after the QCoreApplication: parses args, runs the
// command, writes to out and err, and gives the exit status. A capture helper
// started before the process gave up its capabilities serves the run.
int runRelay(const std::vector<std::string> &args, std::FILE *out, std::FILE *err,
             std::shared_ptr<CaptureHelperSession> captureHelper = nullptr);

SettingsOverrides overridesFrom(const RelayOptions &options);

// A run ended by Stop (a signal, --duration) or by its host exits 0; one
// that could not start, timed out or failed exits 1.
int exitStatusFor(RunOutcome outcome);

// host and connect: one run of the window's run loop, headless. file is the
// settings file of the run.
int runTunnelCommand(const RelayOptions &options, const settings::File &file, std::FILE *out,
                     std::FILE *err, std::shared_ptr<CaptureHelperSession> captureHelper = nullptr);
int listInterfacesCommand(std::FILE *out, std::FILE *err);
int listChannelsCommand(const RelayOptions &options, const settings::File &file, std::FILE *out,
                        std::FILE *err);
int publicIpCommand(const RelayOptions &options, const settings::File &file, std::FILE *out,
                    std::FILE *err);
// doctor: every setup check, one line each; 1 when any failed.
int doctorCommand(const RelayOptions &options, const settings::File &file, std::FILE *out);

}  // namespace brindle::relay

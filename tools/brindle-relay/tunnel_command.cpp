/*
 * Runs the host and connect commands. It builds RelaySettings from the options, picks the
 * interface and may forget the target's remembered key. It then drives a RunLoop through a
 * TerminalView and maps the outcome to an exit status. Stops come from SIGINT or SIGTERM via the
 * stop-signal object, or from --duration. Both are wired into the view before loop.run.
 */
#include "relay_commands.h"

#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include "app/core/field_check.h"
#include "app/core/run_loop.h"
#include "common/clock.h"
#include "interface_choice.h"
#include "stop_signals.h"
#include "terminal_view.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/capture_interface.h"
#include "tunnel/password_key.h"

namespace brindle::relay {

// Only a disconnect or a cancel counts as success; every other outcome, a timeout included, gives
// kExitFailure.
int exitStatusFor(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Disconnected:
        case RunOutcome::Cancelled:
            return kExitOk;
        case RunOutcome::FieldsRefused:
        case RunOutcome::StartFailed:
        case RunOutcome::ListingFailed:
        case RunOutcome::TimedOut:
        case RunOutcome::Refused:
        case RunOutcome::CaptureLost:
        case RunOutcome::SecureFailed:
            break;
    }
    return kExitFailure;
}

namespace {

// The key target is built from the checked address and port. An empty target, or a key that
// forgetKey does not remove, is reported as no key remembered.
void forgetTargetKey(const RunRequest &request, const RelaySettings &settings, std::FILE *out) {
    const FieldCheck check = checkFields(true, request.address, request.port);
    const std::string target = secure::keyTarget(check.address.toStdString(), check.port);
    const QString shown = QString::fromStdString(target);
    if (!target.empty() && secure::forgetKey(settings.rememberedKeysFile().toStdString(), target))
        std::fprintf(out, "Forgot the key for %s.\n", shown.toLocal8Bit().constData());
    else
        std::fprintf(out, "No key remembered for %s.\n", shown.toLocal8Bit().constData());
    std::fflush(out);
}

}  // namespace

int runTunnelCommand(const RelayOptions &options, const settings::File &file, std::FILE *out,
                     std::FILE *err, std::shared_ptr<CaptureHelperSession> captureHelper) {
    // First, so that a signal during the start is kept for the run to act on.
    cli::StopSignals stopSignals;
    const Clock &clock = steadyClock();
    const TimePoint started = clock.now();

    RelaySettings settings(overridesFrom(options), file);
    std::vector<CaptureDevice> devices;
    // Devices are listed only when no --interface was given; otherwise chooseInterface gets null
    // and works from the name.
    const bool listed = !options.interfaceName && listCaptureDevices(devices);

    RunRequest request;
    request.connect = options.command == Command::Connect;
    request.address =
        QString::fromLocal8Bit(request.connect ? options.target.c_str() : options.bind.c_str());
    if (options.port)
        request.port = QString::fromLocal8Bit(options.port->c_str());
    request.interfaceData =
        chooseInterface(options.interfaceName, settings.lastNic(), listed ? &devices : nullptr);
    if (options.secondInterface)
        request.secondInterface = QString::fromLocal8Bit(options.secondInterface->c_str());

    if (options.forgetKey)
        forgetTargetKey(request, settings, out);

    TerminalView view(out, err, clock, options.verbose);
    RunLoop loop(view, settings, clock, systemDeviceLister());
    loop.useCaptureHelper(std::move(captureHelper));
    view.attach(loop, [&] {
        return stopSignals.stopRequested() ||
               (options.duration && clock.now() - started >= *options.duration);
    });
    // stopAt restates the duration as an absolute time, so waits end at the deadline rather than
    // running past it. For example, a 30 s --duration started at T stops at T+30 s.
    std::optional<TimePoint> stopAt;
    if (options.duration)
        stopAt = started + *options.duration;
    view.wakeForStop(stopSignals.descriptor(), stopAt);
    return exitStatusFor(loop.run(request));
}

}  // namespace brindle::relay

/*
 * Runs the doctor checks without a window. It fills a DoctorConfig from the master endpoint, the
 * peer port and watch time given on the command line, and the port mapping setting, then drives
 * the checks to the end on the steady clock. It prints their report to out and exits with failure
 * when any line failed.
 */
#include "relay_commands.h"

#include <chrono>

#include <QString>

#include "app/core/field_check.h"
#include "doctor/doctor.h"
#include "doctor/poll_runner.h"

namespace brindle::relay {

namespace {

// toUShort gives 0 for text that is not a decimal number or exceeds 65535.
uint16_t portFrom(const QString &text) {
    return static_cast<uint16_t>(text.toUShort(nullptr, 10));
}

}  // namespace

int doctorCommand(const RelayOptions &options, const settings::File &file, std::FILE *out) {
    const RelaySettings settings(overridesFrom(options), file);
    doctor::DoctorConfig config;
    const MasterEndpoint endpoint = settings.masterEndpoint();
    config.master.host = endpoint.host.toStdString();
    config.master.tcpPort = portFrom(QString::fromLatin1(endpoint.tcpPort));
    config.master.udpPort = portFrom(settings.masterUdpPort());
    // The parser has checked the number.
    config.port = options.port ? portFrom(QString::fromStdString(*options.port)) : kDefaultPeerPort;
    if (options.seconds)
        config.watchTime = *options.seconds;
    config.portMapping = settings.portMapping();

    doctor::Doctor checks(std::move(config));
    const Clock &clock = steadyClock();
    checks.start(clock.now());
    doctor::runToEnd(checks, clock);
    const std::vector<doctor::CheckLine> lines = checks.lines();
    std::fputs(doctor::formatReport(lines).c_str(), out);
    return doctor::anyFailed(lines) ? kExitFailure : kExitOk;
}

}  // namespace brindle::relay

/*
 * Top level of the relay: it parses the arguments, answers --help, and reads the password file and
 * the named settings file. It then dispatches to the command's function and returns that
 * function's exit status. overridesFrom turns parsed options into the SettingsOverrides that
 * RelaySettings lays over the file.
 */
#include "relay_commands.h"

#include <memory>
#include <utility>

#include <QString>

#include "settings_file_check.h"
#include "tunnel/password_key.h"

namespace brindle::relay {

namespace {

// Command-line arguments are taken in the local 8-bit encoding.
QString fromArgument(const std::string &text) {
    return QString::fromLocal8Bit(text.c_str());
}

}  // namespace

SettingsOverrides overridesFrom(const RelayOptions &options) {
    SettingsOverrides overrides;
    if (options.master)
        overrides.masterHost = fromArgument(*options.master);
    // Ports go into the overrides as decimal text.
    if (options.masterTcp)
        overrides.masterTcpPort = QString::number(*options.masterTcp);
    if (options.masterUdp)
        overrides.masterUdpPort = QString::number(*options.masterUdp);
    if (options.channel)
        overrides.channel = fromArgument(*options.channel);
    if (options.nick)
        overrides.nickname = fromArgument(*options.nick);
    if (options.maxPing)
        overrides.maxPing = *options.maxPing;
    if (options.maxClients)
        overrides.maxClients = *options.maxClients;
    overrides.portMapping = options.portMapping;
    if (options.injectPorts)
        overrides.injectPorts = QString::fromStdString(*options.injectPorts);
    // The switches can only turn a stored "off" on for a run.
    if (options.balancePing)
        overrides.balancedPing = true;
    if (options.hidden)
        overrides.channelHidden = true;
    // For host and connect, options here is the copy whose password runRelay has already filled
    // from --password-file.
    overrides.password = options.password;
    overrides.requireSecured = options.requireSecured;
    return overrides;
}

int runRelay(const std::vector<std::string> &args, std::FILE *out, std::FILE *err,
             std::shared_ptr<CaptureHelperSession> captureHelper) {
    std::string error;
    const std::optional<RelayOptions> options = parseRelayOptions(args, error);
    if (!options) {
        std::fprintf(err, "brindle-relay: %s\nRun 'brindle-relay --help' for the usage.\n",
                     error.c_str());
        // Parse errors and unreadable password or settings files all exit with the usage status.
        return kExitUsage;
    }
    if (options->command == Command::Help) {
        std::fputs(relayUsage().c_str(), out);
        return kExitOk;
    }

    // A copy that takes the file's password; the other commands get the parsed options without it,
    // and only this copy is wiped.
    RelayOptions run = *options;
    if (run.passwordFile) {
        const std::optional<std::string> password =
            secure::readPasswordFile(*run.passwordFile, error);
        if (!password) {
            std::fprintf(err, "brindle-relay: --password-file: %s\n", error.c_str());
            return kExitUsage;
        }
        run.password = *password;
    }

    // Without --settings, file stays default-constructed.
    settings::File file;
    if (options->settingsFile) {
        const std::optional<settings::File> named =
            checkSettingsFile(*options->settingsFile, error);
        if (!named) {
            std::fprintf(err, "brindle-relay: --settings: %s\n", error.c_str());
            return kExitUsage;
        }
        file = *named;
    }

    switch (options->command) {
        case Command::Host:
        case Command::Connect: {
            // Only the tunnel commands get the capture helper; the password is wiped once the run
            // has returned.
            const int status = runTunnelCommand(run, file, out, err, std::move(captureHelper));
            secure::wipe(run.password);
            return status;
        }
        case Command::Interfaces:
            return listInterfacesCommand(out, err);
        case Command::Channels:
            return listChannelsCommand(*options, file, out, err);
        case Command::PublicIp:
            return publicIpCommand(*options, file, out, err);
        case Command::Doctor:
            return doctorCommand(*options, file, out);
        // Help has returned already; this case only completes the switch.
        case Command::Help:
            break;
    }
    return kExitOk;
}

}  // namespace brindle::relay

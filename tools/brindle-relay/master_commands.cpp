#include "relay_commands.h"

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QString>

#include "channel_probe.h"
#include "master/master_client.h"
#include "master/master_wire.h"
#include "tunnel/socket_address.h"

namespace brindle::relay {

namespace {

constexpr size_t kLookupHostSize = 256;
constexpr size_t kPublicIpSize = 256;

// The channel list dialog's texts for a probe result.
std::string pingText(int probe) {
    if (probe == kProbeNoAnswer)
        return "???";
    if (probe == kProbeFailed)
        return "Error";
    if (probe >= 1)
        return std::to_string(probe) + " ms";
    return "<1 ms";
}

void masterError(std::FILE *err, const char *text) {
    std::fprintf(err, "Error contacting master server: %s\n", text);
}

}  // namespace

int listChannelsCommand(const RelayOptions &options, std::FILE *out, std::FILE *err) {
    const RelaySettings settings(overridesFrom(options));
    const MasterEndpoint master = settings.masterEndpoint();
    // Look-ups go where the list came from, as in the channel list dialog.
    const uint16_t tcpPort = QString::fromLatin1(master.tcpPort).toUShort(nullptr, 10);
    SocketAddress masterAddress;
    if (!resolveAddress(master.host.constData(), tcpPort, AddressFamilyWanted::Any,
                        masterAddress)) {
        masterError(err, "Master server IP or hostname may be invalid.");
        return kExitFailure;
    }

    std::vector<ChannelListEntry> entries;
    switch (listChannelsAt(master.host.constData(), master.tcpPort.constData(), entries)) {
    case kMasterOk:
        break;
    case kMasterReplyTooLong:
        masterError(err, "That's about all I know.");
        return kExitFailure;
    default:
        masterError(err, "A connection couldn't be made.");
        return kExitFailure;
    }

    for (const ChannelListEntry &entry : entries) {
        char hostText[kLookupHostSize] = {};
        uint16_t hostPort = 0;
        // A channel whose host cannot be found has no row, as in the dialog.
        if (lookupChannel(entry.name, masterAddress.data(), masterAddress.length(), hostText,
                          sizeof hostText, &hostPort) != kLookupOk)
            continue;
        SocketAddress hostAddress;
        const bool resolved =
            resolveAddress(hostText, hostPort, AddressFamilyWanted::Any, hostAddress) &&
            hostAddress.isSet();
        const int probe = resolved ? probeRoundTrip(hostAddress) : kProbeFailed;
        std::fprintf(out, "%s\t%d\t%s\n", entry.name, static_cast<int>(entry.clients),
                     pingText(probe).c_str());
        std::fflush(out);
    }
    return kExitOk;
}

int publicIpCommand(const RelayOptions &options, std::FILE *out, std::FILE *err) {
    const RelaySettings settings(overridesFrom(options));
    char address[kPublicIpSize] = {};
    if (getPublicIpAt(settings.masterEndpoint(), address, sizeof address - 1) != kMasterOk) {
        masterError(err, "it could not tell the public address.");
        return kExitFailure;
    }
    std::fprintf(out, "%s\n", QString::fromLatin1(address).toLocal8Bit().constData());
    return kExitOk;
}

}  // namespace brindle::relay
